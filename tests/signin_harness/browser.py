"""Plays the browser against the sign-in listener on 127.0.0.1.

  browser.py PORT REQUEST STATUS TITLE   sends REQUEST (Python escapes: \\r\\n, \\xff) and checks
                                         that the response is exactly the page for STATUS/TITLE
  browser.py --refused PORT              checks that nothing listens on PORT
"""
import socket
import sys

TEXTS = {
    "Nothing here": "This address is only for finishing a StorLoom sign-in.",
    "Not this sign-in": "StorLoom is waiting for a different sign-in. Use the newest link, or start "
    "signing in again in StorLoom.",
    "You are signed in": "You can close this tab and go back to StorLoom.",
    "You are not signed in": "Go back to StorLoom to see why, and to try again.",
}


def page(status, title):
    body = (
        '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>' + title +
        '</title></head><body style="font-family: system-ui, sans-serif; margin: 4rem auto; '
        'max-width: 32rem;"><h1>' + title + "</h1><p>" + TEXTS[title] + "</p></body></html>"
    ).encode()
    head = ("HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n" % (status, len(body))).encode()
    return head + body


def main():
    if sys.argv[1] == "--refused":
        try:
            socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=20).close()
        except ConnectionRefusedError:
            return 0
        print("something still listens on port", sys.argv[2])
        return 1
    port, request, status, title = sys.argv[1:5]
    raw = request.encode("latin-1").decode("unicode_escape").encode("latin-1")
    with socket.create_connection(("127.0.0.1", int(port)), timeout=20) as conn:
        conn.sendall(raw)
        got = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    want = page(status, title)
    if got != want:
        print("request %r\n got  %r\n want %r" % (raw, got, want))
        return 1
    return 0


sys.exit(main())
