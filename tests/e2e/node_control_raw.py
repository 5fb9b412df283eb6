#!/usr/bin/env python3
"""Raw node control requests against a running daemon, each with its exact reply.

Usage: node_control_raw.py ENDPOINT CONFIG_PATH TOKEN|-
ENDPOINT is a Unix socket path. With a token the daemon must require it; "-" means the
daemon runs without one. Prints every mismatch and exits 1 when there was one.
"""
import json
import socket
import sys

endpoint, config_path, token = sys.argv[1], sys.argv[2], sys.argv[3]
token = None if token == "-" else token
failures = []


def exchange(data, half_close=True):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(endpoint)
    s.sendall(data)
    if half_close:
        s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out


def record(*pairs):
    """A reply in declared key order."""
    return (json.dumps(dict(pairs), indent=2, ensure_ascii=False) + "\n").encode()


def document(obj):
    """A reply whose keys are sorted."""
    return (json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False) + "\n").encode()


def error(code, text):
    return record(("api_version", 1), ("ok", False), ("code", code), ("error", text))


def is_status(reply):
    try:
        doc = json.loads(reply)
    except ValueError:
        return False
    return doc.get("kind") == "node" and doc.get("ok") is True and reply.endswith(b"}\n")


def check(name, data, expected, half_close=True):
    got = exchange(data, half_close)
    ok = expected(got) if callable(expected) else got == expected
    if not ok:
        failures.append(f"{name}: sent {data[:80]!r}, got {got[:400]!r}, wanted {expected if not callable(expected) else expected.__name__}")


def with_token(obj):
    if token is not None:
        obj = {"auth_token": token, **obj}
    return (json.dumps(obj) + "\n").encode()


if token is None:
    not_running = "profile nothing is not running"
    cases = [
        ("empty line is status", b"\n", is_status),
        ("half-close at once is status", b"", is_status),
        ("text status with CR LF", b"status\r\n", is_status),
        ("text status in spaces", b"   status   \n", is_status),
        ("json status", b'{"api_version":1,"cmd":"status"}\n', is_status),
        ("json status, trailing spaces", b'{"cmd":"status"}     \n', is_status),
        ("empty object is status", b"{}\n", is_status),
        ("unknown cmd key case", b'{"Cmd":"nodes"}\n', is_status),
        ("no newline before half-close", b'{"cmd":"status"}', is_status),
        ("trailing text", b'{"cmd":"status"} x\n', error("bad_request", "failed to parse node JSON request")),
        ("duplicate cmd", b'{"cmd":"status","cmd":"status"}\n', error("bad_request", "failed to parse node JSON request")),
        ("cmd null", b'{"cmd":null}\n', error("bad_request", "failed to parse node JSON request")),
        ("cmd number", b'{"cmd":7}\n', error("bad_request", "failed to parse node JSON request")),
        ("persist as text", b'{"cmd":"status","persist":"true"}\n', error("bad_request", "failed to parse node JSON request")),
        ("api_version float", b'{"api_version":1.0,"cmd":"status"}\n', error("bad_request", "failed to parse node JSON request")),
        ("api_version 70000", b'{"api_version":70000,"cmd":"status"}\n', error("bad_request", "failed to parse node JSON request")),
        ("api_version 2", b'{"api_version":2,"cmd":"status"}\n', error("bad_request", "unsupported node control api_version 2")),
        ("unknown key skipped", b'{"cmd":"status","extra":{"a":[1,{"b":null}]}}\n', is_status),
        ("unknown key malformed", b'{"cmd":"status","extra":[1,}\n', error("bad_request", "failed to parse node JSON request")),
        ("reverse without target", b'{"cmd":"status","reverse":{}}\n', error("bad_request", "failed to parse node JSON request")),
        ("reverse ssh_args null", b'{"cmd":"status","reverse":{"target":"h","ssh_args":null}}\n', error("bad_request", "failed to parse node JSON request")),
        ("unknown command", b'{"cmd":" Frob-It "}\n', error("unknown_command", "unknown node command frob-it")),
        ("two words", b'{"cmd":"node list"}\n', error("unknown_command", "unknown node command node list")),
        ("plural", b'{"cmd":"Route-Lists"}\n', error("unknown_command", "unknown node command route-lists")),
        ("suffix", b'{"cmd":"links_"}\n', error("unknown_command", "unknown node command links_")),
        ("full-width letters", '{"cmd":"ｓｔａｔｕｓ"}\n'.encode(), error("unknown_command", "unknown node command ｓｔａｔｕｓ")),
        ("bracket line is text", b"[1,2]\n", error("unknown_command", "unknown node command [1,2]")),
        ("job_status without id", b'{"cmd":"job-status"}\n', error("request_failed", "job_status requires id")),
        ("route_plan without route", b'{"cmd":"route_plan"}\n', error("request_failed", "route_plan requires route args")),
        ("peer_forget without alias", b'{"cmd":"peer_forget"}\n', error("request_failed", "peer_forget requires alias")),
        ("node_start without id", b'{"cmd":"node_start"}\n', error("request_failed", "node_start requires id")),
        ("connect without profile", b'{"cmd":"connect"}\n', error("request_failed", "connect requires a profile")),
        ("peer_ensure without bootstrap", b'{"cmd":"peer_ensure"}\n', error("bad_request", "peer_ensure requires bootstrap args")),
        ("peer_update without bootstrap", b'{"cmd":"peer-update"}\n', error("bad_request", "peer_update requires bootstrap args")),
        ("command of a later area", b'{"cmd":"daemon_update"}\n', error("request_failed", "the `daemon_update` control command is not available in this build")),
        ("route intent without route args", b'{"cmd":"route_intent"}\n', error("request_failed", "route_intent requires route args")),
        ("text connect, third word dropped", b"connect nothing extra\n", error("request_failed", f"profile nothing not found in {config_path}")),
        ("disconnect without instance", b"disconnect nothing\n", error("request_failed", not_running)),
        ("empty profile is present", b'{"cmd":"disconnect","profile":""}\n', error("request_failed", "profile  is not running")),
        ("report without node or status", b'{"cmd":"report"}\n', record(("api_version", 1), ("ok", True), ("message", "report accepted from unknown"))),
        ("report as text", b"report\n", record(("api_version", 1), ("ok", True), ("message", "report accepted from unknown"))),
        ("node_start self", b'{"cmd":"node_start","id":"self"}\n', document({"api_version": 1, "changed": False, "id": "self", "kind": "node_start", "message": "current node daemon is already running", "ok": True, "status": "running"})),
        ("node_start Current", b'{"cmd":"node_start","id":"Current"}\n', document({"api_version": 1, "code": "unknown_node", "id": "Current", "kind": "node_start", "message": "this broker only manages the current daemon in v0.2 preview", "next_action": "node_ensure", "ok": False, "status": "unavailable"})),
        ("node_stop other", b'{"cmd":"node_stop","id":"other"}\n', document({"api_version": 1, "code": "unknown_node", "id": "other", "kind": "node_stop", "next_action": "nodes", "ok": False})),
        ("node_restart local", b'{"cmd":"node_restart","id":"local"}\n', document({"api_version": 1, "code": "requires_supervisor", "id": "local", "kind": "node_restart", "message": "current daemon cannot restart itself without an external broker supervisor", "next_action": "daemon_restart_or_reinstall", "ok": False})),
        ("node_ensure session", b'{"cmd":"node_ensure","node_scope":"session"}\n', document({"api_version": 1, "broker_api": "v0.2", "changed": False, "kind": "node_ensure", "next_action": "reuse_current_daemon", "node": {"control_endpoint": "unix://" + endpoint, "id": "current", "name": "raw", "scope": "current", "state": "session-ready"}, "ok": True, "requested_scope": "session"})),
        ("jobs, empty store", b'{"cmd":"job_list"}\n', document({"api_version": 1, "daemon_api": "v0.3", "jobs": [], "kind": "jobs", "message": "proxy session jobs are the stable v0.3 progress surface", "ok": True})),
        ("job_status not found", b'{"cmd":"job_status","id":"nope"}\n', document({"api_version": 1, "code": "not_found", "daemon_api": "v0.3", "job": None, "kind": "job_status", "ok": False})),
        ("job_events, empty store", b'{"cmd":"job_events"}\n', document({"api_version": 1, "daemon_api": "v0.3", "events": [], "job_id": None, "kind": "job_events", "ok": True})),
        ("largest line", b'{"cmd":"status"}' + b" " * (1048576 - 17) + b"\n", is_status),
        ("line one byte over", b'{"cmd":"status"}' + b" " * (1048576 - 16) + b"\n", error("bad_request", "control request too large")),
        ("invalid UTF-8 gets no answer", b'{"cmd":"st\xffatus"}\n', b""),
    ]
    for name, data, expected in cases:
        check(name, data, expected)
    # A report from a named node replaces its earlier one and shows in status.
    check("report a", b'{"cmd":"report","node":"peer-a","status":{"n":1}}\n', record(("api_version", 1), ("ok", True), ("message", "report accepted from peer-a")))
    check("report a again", b'{"cmd":"report","node":"peer-a","status":{"n":2}}\n', record(("api_version", 1), ("ok", True), ("message", "report accepted from peer-a")))
    reports = json.loads(exchange(b"status\n"))["peer_reports"]
    if reports != {"peer-a": {"n": 2}, "unknown": None}:
        failures.append(f"peer_reports: {reports}")
    links = json.loads(exchange(b'{"cmd":"links"}\n'))
    if sorted(links) != ["active_transports", "api_version", "name", "ok", "peer_reports", "routes", "running", "total_transports", "transport"]:
        failures.append(f"links keys: {sorted(links)}")
else:
    required = error("unauthorized", "node control token is required")
    invalid = error("unauthorized", "invalid node control token")
    flipped = token[:-1] + ("0" if token[-1] != "0" else "1")
    cases = [
        ("text form carries no token", b"status\n", required),
        ("empty line carries no token", b"\n", required),
        ("json without token", b'{"cmd":"status"}\n', required),
        ("token null", b'{"cmd":"status","auth_token":null}\n', required),
        ("shorter token", (json.dumps({"cmd": "status", "auth_token": token[:-1]}) + "\n").encode(), invalid),
        ("one byte differs", (json.dumps({"cmd": "status", "auth_token": flipped}) + "\n").encode(), invalid),
        ("version before token", b'{"api_version":2,"cmd":"status"}\n', error("bad_request", "unsupported node control api_version 2")),
        ("right token", with_token({"cmd": "status"}), is_status),
        ("report needs the token too", b'{"cmd":"report","node":"x"}\n', required),
    ]
    for name, data, expected in cases:
        check(name, data, expected)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
