#!/usr/bin/python3
# Drives the real window from outside, as a user and a screen reader see it, for
# bench/window_first_show.sh: the agent runs on the private X server and bus of that
# script, so a build for use can be measured as it ships.
#
# "Data on the screen" is read from the window's pixels, frames grabbed from the X server
# every FRAME_STEP: the first frame in which the Overview's chart stands (its bars' colour
# over a chart's worth of pixels; the "Loading…" frame has none of it). "Data in the tree"
# is the moment the sidebar ("Sections" landmark) stands in the page's accessibility tree
# (AT-SPI): the page builds it together with the screen of its first snapshot, but the
# tree follows the page's DOM, not the screen, and can be seconds ahead of what is drawn.
#
# Each PROFILE is a folder with home/, cache/, data/ and config/, all new: one run each,
# with an agent of its own. The section rounds run on the last run's agent.
#
# Usage: window_probe.py BIN_DIR ROUNDS PROFILE...
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk  # noqa: E402

BIN = sys.argv[1]
ROUNDS = int(sys.argv[2])
PROFILES = sys.argv[3:]
HERE = os.path.dirname(os.path.abspath(__file__))
WM_CLOSE = os.path.join(HERE, "..", "apps", "shell", "app", "tests", "wm_close.py")
APP_ID = "com.kestrelon.vantle"
WEB_PROCESS = "WebKitWebProcess"[:15]  # comm keeps 15 characters
SCALE = float(os.environ.get("KV_TIMEOUT_SCALE", "1"))

# A grab of the window costs the X server and this process a few ms: often enough to
# place the moment well within a show's time, seldom enough to leave the page the CPU.
FRAME_STEP = 0.02
TREE_STEP = 0.1
# The page's colours, dark and light theme (styles.css): the body's solid background,
# and the chart's bars (--kt-accent), exact on a 24-bit screen once the screen's entrance
# has ended. The bars of 10,000 rows over six days cover some 25,000 pixels; the accent
# elsewhere (the sidebar's icon) a few dozen.
PAGE_BACKGROUNDS = (bytes.fromhex("1f1f23"), bytes.fromhex("ececee"))
CHART_BARS = (bytes.fromhex("5b8df7"), bytes.fromhex("2560ce"))
CHART_PIXELS = 2000
# Thread names (as the kernel keeps them, 15 characters) that show how a page is drawn.
RENDERER_SIGNS = (("compositing thread", "Compositor"), ("Skia on GL", "SkiaGPU"), ("Mesa's software GL", "llvmpipe"))


class Timeout(Exception):
    pass


def until(what, fn, limit=30.0, step=0.02):
    deadline = time.monotonic() + limit * SCALE
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(what)
        time.sleep(step)


def children(node):
    try:
        n = node.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(n):
        try:
            c = node.get_child_at_index(i)
        except Exception:
            c = None
        if c is not None:
            out.append(c)
    return out


def find(node, pred, depth=0):
    try:
        if pred(node):
            return node
    except Exception:
        return None
    if depth > 40:
        return None
    for c in children(node):
        found = find(c, pred, depth + 1)
        if found is not None:
            return found
    return None


def window_app():
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        try:
            if app.get_name() == APP_ID:
                return app
        except Exception:
            pass
    return None


def sidebar():
    """The page's "Sections" landmark, read afresh; None while the page shows no data."""
    app = window_app()
    if app is None:
        return None
    app.clear_cache()
    return find(app, lambda n: n.get_role_name() == "landmark" and n.get_name() == "Sections")


def open_section():
    """The label of the section the sidebar marks as the current page, or None."""
    nav = sidebar()
    if nav is None:
        return None
    for button in children(nav):
        try:
            if button.get_attributes().get("current") == "page":
                return button.get_name()
        except Exception:
            pass
    return None


def click_section(label):
    nav = until("the sidebar", sidebar)
    for button in children(nav):
        if button.get_name() == label:
            button.do_action(0)
            until(f"{label} to be open", lambda: open_section() == label, 10)
            return
    raise Timeout(f"no {label} in the sidebar")


def descendants(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            out.append(int(entry))
            out.extend(descendants(int(entry)))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def programs(agent, name):
    return [p for p in descendants(agent.pid) if comm(p) == name[:15]]


def show():
    """A second launch: it hands over to the running agent, which shows its window."""
    subprocess.run([os.path.join(BIN, "quessel-shell")], check=True, timeout=30 * SCALE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def hide():
    subprocess.run(["/usr/bin/python3", WM_CLOSE, "Kestrelon"], check=True)


def window_area():
    """(x, y, width, height) of the window on the screen while it is viewable, else None."""
    r = subprocess.run(["xwininfo", "-name", "Kestrelon"], capture_output=True, text=True)
    if "IsViewable" not in r.stdout:
        return None
    fields = dict(line.strip().split(":", 1) for line in r.stdout.splitlines() if ":" in line)
    try:
        return tuple(int(fields[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
    except (KeyError, ValueError):
        return None


def viewable():
    return window_area() is not None


def grab(area):
    """The window's pixels as the screen shows them (RGB bytes, rows padded)."""
    x, y, w, h = area
    frame = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
    return frame.get_pixels() if frame is not None else b""


def page_painted(pixels, area):
    return max(pixels.count(c) for c in PAGE_BACKGROUNDS) * 10 >= area[2] * area[3]


def chart_drawn(pixels):
    return max(pixels.count(c) for c in CHART_BARS) >= CHART_PIXELS


class Show:
    """One show's moments, in ms from the second launch: the window mapped, the page's
    background on the screen (a blank page, before any text), the Overview's chart on
    the screen, the data in the tree."""

    def __init__(self, mapped, painted, screen, tree):
        self.mapped, self.painted, self.screen, self.tree = mapped, painted, screen, tree
        self.drawn = screen - mapped  # from the map to the chart: the window's own part


def show_to_data():
    t0 = time.monotonic()
    show()
    deadline = t0 + 60 * SCALE
    # The tree is walked on a thread of its own: a walk of the whole page takes a while,
    # and the frames must go on meanwhile (the calls into AT-SPI let go of the GIL).
    tree = []
    stop = threading.Event()

    def watch_tree():
        while not stop.is_set():
            if sidebar():
                tree.append(time.monotonic())
                return
            stop.wait(TREE_STEP)

    watcher = threading.Thread(target=watch_tree)
    watcher.start()
    try:
        area = mapped = painted = screen = None
        while screen is None or (not tree and watcher.is_alive()):
            now = time.monotonic()
            if now > deadline:
                raise Timeout("the Overview's data")
            if area is None:
                area = window_area()
                if area is not None:
                    mapped = now
            if area is not None and screen is None:
                pixels = grab(area)
                if painted is None and page_painted(pixels, area):
                    painted = now
                if chart_drawn(pixels):
                    screen = now
            time.sleep(FRAME_STEP)
    finally:
        stop.set()
        watcher.join()
    if not tree:
        raise Timeout("the Overview's data in the tree")
    ms = lambda t: (t - t0) * 1000 if t is not None else float("nan")  # noqa: E731
    return Show(ms(mapped), ms(painted), ms(screen), ms(tree[0]))


def hide_until_program_ends(agent):
    hide()
    until("the window program to end", lambda: not programs(agent, "quessel-window"), 40)


def window_processes(agent):
    """The window program and everything it started (WebKit's processes)."""
    out = []
    for w in programs(agent, "quessel-window"):
        out.append(w)
        out.extend(descendants(w))
    return out


def window_pss_kib(agent):
    total = 0
    for p in window_processes(agent):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration, ValueError):
            pass
    return total


def renderer(agent):
    """How the page's web process draws, from its threads: WebKit's compositing thread and
    Skia's GL worker come with accelerated drawing, Mesa's llvmpipe threads with a GL
    context on the software driver."""
    names = set()
    for p in window_processes(agent):
        if comm(p) != WEB_PROCESS:
            continue
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                names.add(comm(f"{p}/task/{t}"))
        except OSError:
            pass
    signs = [label for label, part in RENDERER_SIGNS if any(part in n for n in names)]
    return "GL (" + ", ".join(signs) + ")" if signs else "CPU (no compositing thread, no GL context)"


def shader_cache(profile):
    """The compiled shaders (files) and their KiB that the GL driver's cache holds in the
    profile's cache home; its index, written when a GL driver is loaded, is left out."""
    files = size = 0
    top = os.path.join(profile, "cache", "mesa_shader_cache")
    for root, _, names in os.walk(top):
        for n in names:
            if root == top and n == "index":
                continue
            files += 1
            size += os.path.getsize(os.path.join(root, n))
    return files, size // 1024


def use_profile(profile):
    for var, sub in (("HOME", "home"), ("XDG_CACHE_HOME", "cache"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CONFIG_HOME", "config")):
        os.environ[var] = os.path.join(profile, sub)


def start_agent():
    agent = subprocess.Popen([os.path.join(BIN, "quessel-shell")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    # Tray-only (a device key is set): ready once its tray is registered.
    seen = open(os.environ["KV_WATCHER_LOG"]).read().count("registered ")
    until("the tray", lambda: open(os.environ["KV_WATCHER_LOG"]).read().count("registered ") > seen, 30)
    return agent


def end_agent(agent):
    """Ends the agent and waits for its window program and window to go with it, so the
    next run never mistakes the old window for its own."""
    windows = programs(agent, "quessel-window")
    agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(10 * SCALE)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.wait()
    until("the window program to end", lambda: not any(os.path.exists(f"/proc/{w}") for w in windows), 20)
    until("the window to go", lambda: subprocess.run(["xwininfo", "-name", "Kestrelon"], capture_output=True)
          .returncode != 0, 20)
    until("the page to leave the accessibility tree", lambda: window_app() is None, 20)


# The window's memory once the page has settled after a show (a measure, not a wait).
SETTLE = 5


def one_run(agent, profile):
    """A new profile's first show, then later shows of the same agent."""
    fresh = all(not os.listdir(os.path.join(profile, sub)) for sub in ("cache", "data", "config")) and \
        not os.path.exists(os.path.join(profile, "home", ".kestrelon", "webview"))
    first = show_to_data()
    time.sleep(SETTLE)
    pss_first = window_pss_kib(agent)
    drawn = renderer(agent)
    later_new, later_kept = [], []
    for _ in range(3):
        hide_until_program_ends(agent)
        later_new.append(show_to_data())
        hide()
        until("the window to hide", lambda: not viewable())
        later_kept.append(show_to_data())
    time.sleep(SETTLE)
    pss_later = window_pss_kib(agent)
    return {
        "fresh": fresh,
        "first": first,
        "later_new": later_new,
        "later_kept": later_kept,
        "pss_first": pss_first,
        "pss_later": pss_later,
        "renderer": drawn,
        "cache": shader_cache(profile),
    }


def median(shows, what):
    return statistics.median(getattr(s, what) for s in shows)


def listed(shows, what):
    return ", ".join("%.0f" % getattr(s, what) for s in shows)


def print_run(i, r):
    f = r["first"]
    print("run %d%s" % (i, "" if r["fresh"] else " (the profile was not new)"))
    print("  %-48s %5.0f ms (mapped %.0f ms, blank page %.0f ms, data in the tree %.0f ms)" %
          ("first show of a new profile -> chart on screen", f.screen, f.mapped, f.painted, f.tree))
    for label, key in (("later show, new window program", "later_new"),
                       ("later show, program still running", "later_kept")):
        shows = r[key]
        print("  %-48s %5.0f ms (%s; tree %s; map to chart %s)" % (
            label + " -> chart on screen", median(shows, "screen"), listed(shows, "screen"), listed(shows, "tree"),
            listed(shows, "drawn")))
    print("  %-48s %5.2f (tree %.2f)" % ("first / later (new program), on screen",
                                          f.screen / median(r["later_new"], "screen"),
                                          f.tree / median(r["later_new"], "tree")))
    print("  %-48s %5.0f MiB first show, %.0f MiB later show" % ("window memory (PSS)", r["pss_first"] / 1024,
                                                                 r["pss_later"] / 1024))
    print("  %-48s %s" % ("renderer (web process, first show)", r["renderer"]))
    print("  %-48s %d shaders, %d KiB" % ("shader cache after the run", *r["cache"]))


def print_best(results):
    first = min(r["first"].screen for r in results)
    later_new = min(median(r["later_new"], "screen") for r in results)
    later_kept = min(median(r["later_kept"], "screen") for r in results)
    print("better of %d runs" % len(results))
    print("  %-48s %5.0f ms" % ("first show of a new profile -> chart on screen", first))
    print("  %-48s %5.0f ms" % ("later show, new window program -> chart on screen", later_new))
    print("  %-48s %5.0f ms (map to chart %.0f ms)" % ("later show, program still running -> chart on screen",
                                                     later_kept, min(median(r["later_kept"], "drawn") for r in results)))
    print("  %-48s %5.2f" % ("first / later (new program), on screen", first / later_new))
    print("  %-48s %5.0f MiB first show, %.0f MiB later show" % (
        "window memory (PSS)", min(r["pss_first"] for r in results) / 1024,
        min(r["pss_later"] for r in results) / 1024))


def section_rounds(label, runs, between):
    """Opens Activity and Settings in turn, runs `between`, and counts the rounds whose
    page comes back on the section that was open."""
    kept, misses = 0, []
    for i in range(runs):
        want = "Activity" if i % 2 == 0 else "Settings"
        click_section(want)
        between()
        try:
            got = until("the page to come back", open_section, 20)
        except Timeout:
            got = None
        if got == want:
            kept += 1
        else:
            misses.append(f"{want}->{got}")
    print("%-44s %d of %d%s" % (label, kept, runs, " (" + ", ".join(misses) + ")" if misses else ""))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    Gdk.init([])
    print("CPUs %s, load %s at the start" % (",".join(map(str, sorted(os.sched_getaffinity(0)))), load()))
    results = []
    agent = None
    try:
        for i, profile in enumerate(PROFILES, 1):
            if agent is not None:
                end_agent(agent)
            use_profile(profile)
            agent = start_agent()
            results.append(one_run(agent, profile))
            print_run(i, results[-1])
            sys.stdout.flush()
        print_best(results)

        # Hide -> the program ends -> show: the section that was open comes back.
        def round_trip():
            hide_until_program_ends(agent)
            show()

        # The page's web process killed: the page is loaded again on the same section.
        def kill_web_process():
            before = [p for w in programs(agent, "quessel-window") for p in descendants(w) if comm(p) == WEB_PROCESS]
            for p in before:
                os.kill(p, signal.SIGKILL)
            until("a new web process", lambda: any(
                comm(p) == WEB_PROCESS and p not in before
                for w in programs(agent, "quessel-window") for p in descendants(w)), 20)

        section_rounds("section after hide, program end, show", ROUNDS, round_trip)
        section_rounds("section after a web-process kill", 3, kill_web_process)
        print("load %s at the end" % load())
    finally:
        if agent is not None:
            end_agent(agent)


if __name__ == "__main__":
    main()
