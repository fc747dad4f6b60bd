#!/usr/bin/python3
# Drives the real window from outside, as a user and a screen reader see it, for
# bench/window_first_show.sh: the agent runs on the private X server and bus of that
# script; its page is read through the accessibility tree (AT-SPI), so a build for use
# can be measured as it ships.
#
# "Data shown" is the moment the sidebar ("Sections" landmark) stands in the page: the
# page draws it only together with the screen of a snapshot it has received.
#
# Usage: window_probe.py BIN_DIR ROUNDS
import os
import signal
import statistics
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

BIN = sys.argv[1]
ROUNDS = int(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
WM_CLOSE = os.path.join(HERE, "..", "apps", "shell", "app", "tests", "wm_close.py")
APP_ID = "com.kestrelon.vantle"
WEB_PROCESS = "WebKitWebProcess"[:15]  # comm keeps 15 characters
SCALE = float(os.environ.get("KV_TIMEOUT_SCALE", "1"))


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
    subprocess.run([os.path.join(BIN, "quessel-shell")], check=True, timeout=10 * SCALE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def hide():
    subprocess.run(["/usr/bin/python3", WM_CLOSE, "Kestrelon"], check=True)


def viewable():
    r = subprocess.run(["xwininfo", "-name", "Kestrelon"], capture_output=True, text=True)
    return "IsViewable" in r.stdout


def show_to_data():
    t0 = time.monotonic()
    show()
    until("the Overview's data", sidebar)
    return (time.monotonic() - t0) * 1000


def hide_until_program_ends(agent):
    hide()
    until("the window program to end", lambda: not programs(agent, "quessel-window"), 40)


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


def main():
    agent = subprocess.Popen([os.path.join(BIN, "quessel-shell")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        # Tray-only (a device key is set): ready once its tray is registered.
        until("the tray", lambda: "registered " in open(os.environ["KV_WATCHER_LOG"]).read(), 30)
        webview = os.path.join(os.environ["HOME"], ".kestrelon", "webview")
        fresh = not os.path.exists(webview) or not os.listdir(webview)
        first = show_to_data()
        print("%-44s %5.0f ms%s" % ("first show of a new profile -> data", first,
                                    "" if fresh else " (webview/ was not empty)"))
        later_new, later_kept = [], []
        for _ in range(3):
            hide_until_program_ends(agent)
            later_new.append(show_to_data())
            hide()
            until("the window to hide", lambda: not viewable())
            later_kept.append(show_to_data())
        print("%-44s %5.0f ms (%s)" % ("later show, new window program -> data", statistics.median(later_new),
                                       ", ".join("%.0f" % t for t in later_new)))
        print("%-44s %5.0f ms (%s)" % ("later show, program still running -> data", statistics.median(later_kept),
                                       ", ".join("%.0f" % t for t in later_kept)))
        print("%-44s %5.2f" % ("first / later (new program)", first / statistics.median(later_new)))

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
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(10 * SCALE)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()


if __name__ == "__main__":
    main()
