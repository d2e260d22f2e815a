"""TLS as TDS 7.4 carries it, for the stand-in's side of a connection.

PRELOGIN decides the encryption: each side says ENCRYPT_OFF (able, but only the login is to be
encrypted), ENCRYPT_ON (everything), ENCRYPT_NOT_SUP (cannot) or ENCRYPT_REQ. When both can,
the TLS handshake follows, its records carried inside PRELOGIN packets; then the client sends
LOGIN7 as TLS records straight on the connection. With ENCRYPT_OFF the connection goes on in
clear after that one packet; with ENCRYPT_ON every later packet travels inside TLS.
"""

import socket
import ssl

import peer_wire as w

ENCRYPT_OFF = 0x00
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUP = 0x02
ENCRYPT_REQ = 0x03

# What the stand-in logs of a session's encryption.
NONE, LOGIN_ONLY, FULL = "none", "login", "full"


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # TLS 1.2 is what TDS 7.4 servers speak; 1.3 would send session tickets after the
    # handshake, outside the PRELOGIN packets that carry it.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def answer(client, offered):
    """The stand-in's ENCRYPT answer to the client's `client` value, and what follows:
    NONE, LOGIN_ONLY or FULL. `offered`: whether the stand-in has a certificate to offer."""
    if not offered or client == ENCRYPT_NOT_SUP:
        return ENCRYPT_NOT_SUP, NONE
    if client == ENCRYPT_OFF:
        return ENCRYPT_OFF, LOGIN_ONLY
    return ENCRYPT_ON, FULL


def handshake(sock, ctx, spid):
    """Runs the server side of the handshake inside PRELOGIN packets. Returns a TlsSocket, or
    None when the client closed the connection."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        data = outgoing.read()
        if data:
            sock.sendall(w.frame(w.PKT_PRELOGIN, data, 4096, spid))
        if done:
            return TlsSocket(sock, tls, incoming, outgoing)
        m = w.read_message(sock)
        if m is None:
            return None
        ptype, _status, payload, _n = m
        if ptype != w.PKT_PRELOGIN:
            raise w.ProtocolError("expected a TLS handshake in PRELOGIN, got packet type 0x%02X"
                                  % ptype)
        incoming.write(payload)


class TlsSocket:
    """The part of a socket that a session uses (recv, sendall, shutdown, close), through TLS
    records on `raw`."""

    def __init__(self, raw, tls, incoming, outgoing):
        self.raw, self.tls, self.incoming, self.outgoing = raw, tls, incoming, outgoing

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                data = self.raw.recv(65536)
                if not data:
                    return b""
                self.incoming.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def sendall(self, data):
        self.tls.write(data)
        self.raw.sendall(self.outgoing.read())

    def shutdown(self, how=socket.SHUT_RDWR):
        self.raw.shutdown(how)

    def close(self):
        self.raw.close()

    def setsockopt(self, *args):
        self.raw.setsockopt(*args)
