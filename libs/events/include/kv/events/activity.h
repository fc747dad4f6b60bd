// The activity half of the status snapshot, built fast. The page polls every 3 s, and
// on a busy machine events.db holds a million rows of the last week; re-running the
// grouped queries over them costs seconds. Instead a process-wide cache per database
// keeps a compact copy of the rows the windows can still reach, sorted by time, with
// running totals per window and per destination: a snapshot reads only the rows added
// since the previous one and takes out the rows that fell behind the moving window
// starts. The same pass keeps per-destination totals of all time for list_tools.
// The cache reads through one connection it keeps open; a poll after which nothing was
// committed (PRAGMA data_version) to the same file reads nothing. Rows are only ever
// appended by the sidecar; a row count that appends do not explain (rows deleted), or
// another file in the store's place, rebuilds the cache. When the store names an
// aggregates file, the cache is saved there and a new process starts from it instead
// of every row, after the same checks; the row count that rules out deletions runs after
// its first answer, as after a poll's appends, so a deletion made while no process ran
// shows by the next call. The answers equal those of the plain queries in event_store.h
// (the tests compare both on random data).
//
// How it stays fast and still right (one cache per database, behind a mutex, shared by
// state and list_tools):
// - A poll whose file identity (device, inode, size, mtime) and data_version are
//   unchanged reads nothing; otherwise it reads the new rows by `id > last id`. A
//   deletion (the count no longer explained by the appends) or another file (identity,
//   or the oldest and newest rows differ) rebuilds.
// - Contiguous new ids are answered at once and the exact count runs after the answer on
//   a settling thread (started on demand, ending when idle), so a deletion among older
//   rows shows by the next call; no new rows, a gap in the ids or a count still due are
//   counted before answering.
// - A rebuild reads only the rows from the lowest id the windows reach (min(id) over
//   ts >= the oldest bound, so rows written out of order are still read); the older rows
//   go into the all-time totals on the settling thread or at the first list_tools.
// - The summary (kept rows, destinations, all-time totals) is saved once complete as
//   activity-cache.bin in the data directory: 0600, through the atomic write, keyed to
//   the file's device and inode, the count, the last id and the oldest and newest rows, and
//   BLAKE2b-checked. A file larger than the table's id range can need (4 MiB + 22 bytes
//   a row) is refused unread; it is read in parts, and refused and rebuilt when anything
//   disagrees.
#pragma once

#include <cstddef>
#include <vector>

#include "kv/events/event_store.h"

namespace kv::events {

struct Activity {
  DecisionTotals counts;                   // the 86400 s before now
  DecisionTotals week;                     // since now - 604800
  std::vector<TrendPoint> trend;           // the last 7 local days, oldest first
  std::vector<EventRecord> recent;         // the 200 newest
  std::vector<DestinationRow> destinations;  // the 12 busiest (app, host) of the week
  std::size_t skipped_rows = 0;            // unreadable rows left out
};

Activity read_activity(const EventStore& store, double now);

// Brings the cache of `store` up to date (loading the saved summary or reading the rows)
// without answering: called when the window is about to show, so the first snapshot
// finds the work done.
void prepare_activity(const EventStore& store, double now);

// The same answer from the plain queries (reference and fallback).
Activity read_activity_plain(const EventStore& store, double now);

// The `limit` busiest (app, host) destinations of all time (every row with ts >= 0), as
// app_summary(store, nullopt, limit) answers them, from the same cache: the AI Tools
// screen asks for them after every switch. `now` only tells the cache which rows its
// windows still need.
std::vector<DestinationRow> read_all_time_destinations(const EventStore& store, std::int64_t limit, double now,
                                                      std::size_t* skipped = nullptr);

}  // namespace kv::events
