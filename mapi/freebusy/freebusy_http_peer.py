"""HTTP clients against the free/busy server: Python's http.client and urllib, curl, and hostile
clients (slow, silent, an endless line, pipelining, many at once, paths that try to leave the
cache folder) while a good client is answered. Prints "ok NAME" or "FAIL NAME: why" per check
and "end" at the end.

Usage: freebusy_http_peer.py BASE_URL SENTINEL EXPECTED...
  BASE_URL  http://127.0.0.1:PORT/SEGMENT/
  SENTINEL  a file that must survive unchanged
  EXPECTED  START:END:FBTYPE of alice@localhost's periods (seconds since 1970)
"""
import concurrent.futures
import datetime
import email.utils
import http.client
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

import icalendar

BASE = sys.argv[1]
SENTINEL = sys.argv[2]
EXPECTED = sorted(tuple(int(x) if i < 2 else x for i, x in enumerate(e.split(":"))) for e in sys.argv[3:])
PARTS = urllib.parse.urlsplit(BASE)
HOST, PORT, PREFIX = PARTS.hostname, PARTS.port, PARTS.path
TIMEOUT = 15


def check(name, function):
    try:
        function()
        print("ok", name, flush=True)
    except Exception as error:  # noqa: BLE001 - every failure is reported, none ends the run
        print("FAIL %s: %r %s" % (name, error, traceback.format_exc().replace("\n", " | ")), flush=True)


def fetch(address="alice@localhost"):
    with urllib.request.urlopen(BASE + address, timeout=TIMEOUT) as reply:
        return reply.status, reply.read()


def periods(body):
    calendar = icalendar.Calendar.from_ical(body)
    found = []
    for component in calendar.walk("VFREEBUSY"):
        for key in ("DTSTAMP", "DTSTART", "DTEND"):
            assert key in component, key
        values = component.get("FREEBUSY", [])
        if not isinstance(values, list):
            values = [values]
        for value in values:
            kind = value.params.get("FBTYPE", "BUSY")
            found.append((int(value.start.timestamp()), int(value.end.timestamp()), kind))
    return sorted(found)


def good_client():
    status, body = fetch()
    assert status == 200, status
    assert periods(body) == EXPECTED, (periods(body), EXPECTED)


def http_client():
    connection = http.client.HTTPConnection(HOST, PORT, timeout=TIMEOUT)
    connection.request("GET", PREFIX + "alice@localhost")
    reply = connection.getresponse()
    body = reply.read()
    assert reply.status == 200, reply.status
    assert reply.getheader("Content-Type") == "text/calendar"
    assert int(reply.getheader("Content-Length")) == len(body)
    assert reply.getheader("Connection") == "close"
    assert reply.getheader("Server").startswith("Sorvan-FreeBusy/")
    date = email.utils.parsedate_to_datetime(reply.getheader("Date"))
    assert date.tzinfo is not None and date.utcoffset() == datetime.timedelta(0)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - date).total_seconds()) < 3600
    assert body.startswith(b"BEGIN:VCALENDAR\r\n") and body.endswith(b"END:VCALENDAR\r\n"), body
    connection.close()


def urllib_reads_periods():
    good_client()
    try:
        fetch("nobody@localhost")
        raise AssertionError("nobody answered")
    except urllib.error.HTTPError as error:
        assert error.code == 404 and error.read() == b"No information available\r\n"


def curl(path):
    run = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-D", "-", BASE + path],
                         capture_output=True, timeout=TIMEOUT + 5)
    head, _, body = run.stdout.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head, body


def curl_fetches():
    status, head, body = curl("alice@localhost")
    assert status == 200, head
    assert b"Content-Length: %d" % len(body) in head.split(b"\r\n"), head
    assert periods(body) == EXPECTED
    status, _, body = curl("nobody@localhost")
    assert status == 404 and body == b"No information available\r\n", body
    status, _, body = curl("not-an-address")
    assert status == 404 and body == b"Path not found\r\n", body


def raw(data, wait_close=True):
    """Sends `data` on a fresh connection and reads until the server closes it."""
    with socket.create_connection((HOST, PORT), timeout=TIMEOUT) as s:
        s.sendall(data)
        chunks = []
        while wait_close:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def raw_edge_cases():
    cases = [
        (b"get /" + PREFIX[1:].upper().encode() + b"alice@localhost HTTP/1.0\r\n\r\n", b"200 OK", None),
        (b"GET ///" + PREFIX[1:].encode() + b"alice@localhost HTTP/1.1\r\n\r\n", b"200 OK", None),
        (b"GET\t" + PREFIX.encode() + b"alice@localhost HTTP/1.1\r\n\r\n", b"501 Not Implemented",
         b"Invalid request: only GET method is implemented\r\n"),
        (b"POST / HTTP/1.1\r\n\r\n", b"501 Not Implemented", None),
        (b"GET " + PREFIX.encode() + b"alice@localhost\r\n", b"400 Bad Request", b"Invalid request: missing argument\r\n"),
        (b"GET " + PREFIX.encode() + b" HTTP/1.1\r\n", b"404 Not Found", b"Path not found\r\n"),
        (b"GET /wrongsegment/alice@localhost HTTP/1.1\r\n", b"404 Not Found", b"Path not found\r\n"),
        (b"GET " + PREFIX.encode() + b"%4G HTTP/1.1\r\n", b"400 Bad Request", b"Invalid request: invalid URI encoding\r\n"),
        (b"GET " + PREFIX.encode() + b"alice@localhost HTTP/1.1%\r\n", b"400 Bad Request", None),
        (b"GET " + PREFIX.encode() + b"alice%40localhost HTTP/1.1\r\n", b"200 OK", None),
        (b"GET " + PREFIX.encode() + b"alice%20@localhost HTTP/1.1\r\n", b"404 Not Found", b"Path not found\r\n"),
        (b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n", b"400 Bad Request",
         b"Invalid request: unable to read request line\r\n"),
        (b"", b"400 Bad Request", b"Invalid request: unable to read request line\r\n"),
    ]
    for request, status, body in cases:
        answer = raw(request)
        head, _, got = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 " + status + b"\r\n"), (request[:80], answer[:200])
        length = int([line for line in head.split(b"\r\n") if line.startswith(b"Content-Length: ")][0][16:])
        assert length == len(got), (request[:80], length, len(got))
        if body is not None:
            assert got == body, (request[:80], got)


def slow_client():
    """A byte every 900 ms: cut off after its 2 s while others are served."""
    result = {}

    def slow():
        with socket.create_connection((HOST, PORT), timeout=TIMEOUT) as s:
            start = time.monotonic()
            answer = b""
            try:
                for byte in b"GET " + PREFIX.encode() + b"alice@localhost HTTP/1.1\r\n":
                    s.send(bytes([byte]))
                    time.sleep(0.9)
                    s.setblocking(False)
                    try:
                        answer += s.recv(4096)
                    except BlockingIOError:
                        pass
                    s.setblocking(True)
                    if answer or time.monotonic() - start > TIMEOUT:
                        break
            except OSError:
                pass
            s.settimeout(TIMEOUT)
            try:
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                pass
            result["answer"] = answer

    thread = threading.Thread(target=slow)
    thread.start()
    time.sleep(0.3)
    good_client()
    thread.join(TIMEOUT * 2)
    assert not thread.is_alive()
    assert result["answer"].startswith(b"HTTP/1.1 400 Bad Request\r\n"), result["answer"][:100]


def silent_clients():
    sockets = [socket.create_connection((HOST, PORT), timeout=TIMEOUT) for _ in range(50)]
    try:
        good_client()
        for s in sockets:
            answer = s.recv(4096)
            assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:100]
    finally:
        for s in sockets:
            s.close()


def oldest_dropped():
    """Beyond 64 open connections the oldest go without an answer; the others get theirs."""
    sockets = []
    for _ in range(70):
        sockets.append(socket.create_connection((HOST, PORT), timeout=TIMEOUT))
        time.sleep(0.01)
    try:
        good_client()
        answers = []
        for s in sockets:
            try:
                answers.append(s.recv(4096))
            except ConnectionResetError:
                answers.append(b"")
        dropped = [not a for a in answers]
        count = sum(dropped)
        assert 6 <= count <= 8 and dropped[:count] == [True] * count, dropped
        assert all(a.startswith(b"HTTP/1.1 400 Bad Request\r\n") for a in answers[count:]), answers[count:]
    finally:
        for s in sockets:
            s.close()


def long_line():
    result = {}

    def send():
        try:
            result["answer"] = raw(b"GET /" + b"x" * (1 << 20))
        except OSError as error:
            result["answer"] = repr(error).encode()

    thread = threading.Thread(target=send)
    thread.start()
    good_client()
    thread.join(TIMEOUT * 2)
    assert not thread.is_alive()
    answer = result["answer"]
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n") or b"Connection reset" in answer \
        or b"Broken pipe" in answer, answer[:200]


def pipelining():
    request = b"GET " + PREFIX.encode() + b"alice@localhost HTTP/1.1\r\nHost: x\r\n\r\n"
    answer = raw(request + request + request)
    assert answer.count(b"HTTP/1.1 ") == 1 and answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200]


def many_clients():
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: fetch()[0], range(200)))
    assert results == [200] * 200, results


def hostile_addresses():
    with open(SENTINEL, "rb") as f:
        before = f.read()
    paths = ["..", "%2E%2E", "..%2F..%2Fsentinel", "..%2Fsentinel@localhost", "x@..%2F..%2Fsentinel",
             "a%2Fb@localhost", "%2F", "/", "..@localhost", "alice@localhost%00", "%00", "a%00b@localhost",
             "..%5C..%5Csentinel@x"]
    for path in paths:
        status, _, body = curl(path)
        assert status in (400, 404), (path, status, body)
        if "%00" in path:
            assert status == 400 and body == b"Invalid request: invalid URI encoding\r\n", (path, body)
    with open(SENTINEL, "rb") as f:
        assert f.read() == before
    good_client()


check("http.client", http_client)
check("urllib", urllib_reads_periods)
check("curl", curl_fetches)
check("raw edge cases", raw_edge_cases)
check("slow client", slow_client)
check("silent clients", silent_clients)
check("oldest dropped", oldest_dropped)
check("long line", long_line)
check("pipelining", pipelining)
check("200 clients", many_clients)
check("hostile addresses", hostile_addresses)
print("end", flush=True)
