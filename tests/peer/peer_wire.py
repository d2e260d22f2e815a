"""TDS wire format: packet framing, the tokens the peer sends and the request parts it reads.

Everything here is pure byte work with no sockets held and no database; tds_peer.py owns the
connections. Multi-byte fields are little-endian unless the protocol says otherwise (the packet
header and the LOGINACK/PRELOGIN version are big-endian).
"""

import datetime
import struct

# Packet types.
PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_BULK = 0x07
PKT_TRANSACTION = 0x0E
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12

STATUS_EOM = 0x01
HEADER = struct.Struct(">BBHHBB")

# Token types.
TOK_RETURNSTATUS = 0x79
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_NBCROW = 0xD2
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

# DONE status bits.
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20

# DONE current-command values SQL Server reports.
CMD_SELECT = 0xC1
CMD_INSERT = 0xC3
CMD_DELETE = 0xC4
CMD_UPDATE = 0xC5
CMD_PROC = 0xE0
CMD_OTHER = 0x00

# Data types.
T_NULL = 0x1F
T_INT1 = 0x30
T_BIT = 0x32
T_INT2 = 0x34
T_INT4 = 0x38
T_INT8 = 0x7F
T_FLT4 = 0x3B
T_FLT8 = 0x3E
T_MONEY = 0x3C
T_MONEY4 = 0x7A
T_DATETIM4 = 0x3A
T_DATETIME = 0x3D
T_GUID = 0x24
T_INTN = 0x26
T_BITN = 0x68
T_FLTN = 0x6D
T_MONEYN = 0x6E
T_DATETIMN = 0x6F
T_DECIMALN = 0x6A
T_NUMERICN = 0x6C
T_DATEN = 0x28
T_TIMEN = 0x29
T_DATETIME2N = 0x2A
T_DATETIMEOFFSETN = 0x2B
T_CHAR = 0x2F
T_VARCHAR = 0x27
T_BINARY = 0x2D
T_VARBINARY = 0x25
T_BIGVARBINARY = 0xA5
T_BIGVARCHAR = 0xA7
T_BIGBINARY = 0xAD
T_BIGCHAR = 0xAF
T_NVARCHAR = 0xE7
T_NCHAR = 0xEF
T_TEXT = 0x23
T_NTEXT = 0x63
T_IMAGE = 0x22

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case/kana/width insensitive, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE

# TDS versions as LOGIN7 carries them (little-endian DWORD) mapped to the LOGINACK form.
TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73A = 0x730A0003
TDS73B = 0x730B0003
TDS74 = 0x74000004


class ProtocolError(Exception):
    """A request the peer cannot parse; the connection is closed after it."""


def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    data = ucs2(text)
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = ucs2(text)
    return struct.pack("<H", len(data) // 2) + data


# ---------------------------------------------------------------------------------------------
# Framing

def frame(ptype, payload, packet_size, spid, first_id=1):
    """Splits one message into packets no larger than packet_size, EOM on the last."""
    body = packet_size - HEADER.size
    out = []
    pid = first_id
    pos = 0
    while True:
        chunk = payload[pos:pos + body]
        pos += len(chunk)
        last = pos >= len(payload)
        out.append(HEADER.pack(ptype, STATUS_EOM if last else 0, len(chunk) + HEADER.size,
                               spid & 0xFFFF, pid & 0xFF, 0) + chunk)
        pid += 1
        if last:
            return b"".join(out)


def recv_exact(sock, n):
    parts = []
    while n:
        data = sock.recv(n)
        if not data:
            return None
        parts.append(data)
        n -= len(data)
    return b"".join(parts)


def read_message(sock):
    """Reads packets until end-of-message. Returns (type, status of first packet, payload, packet
    count) or None when the peer closed the connection. An ATTENTION packet that arrives alone is
    a message of its own."""
    payload = []
    ptype = None
    first_status = None
    count = 0
    while True:
        head = recv_exact(sock, HEADER.size)
        if head is None:
            return None
        t, status, length, _spid, _pid, _win = HEADER.unpack(head)
        if length < HEADER.size:
            raise ProtocolError("packet length %d" % length)
        body = recv_exact(sock, length - HEADER.size) if length > HEADER.size else b""
        if body is None:
            return None
        count += 1
        if ptype is None:
            ptype, first_status = t, status
        elif t == PKT_ATTENTION:
            # A cancel while a request was still being sent: the partial request is dropped.
            return (PKT_ATTENTION, status, b"", count)
        payload.append(body)
        if status & STATUS_EOM:
            return (ptype, first_status, b"".join(payload), count)


# ---------------------------------------------------------------------------------------------
# Reading requests

class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ProtocolError("request truncated")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def i16(self):
        return struct.unpack("<h", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self):
        n = self.u8()
        return self.take(2 * n).decode("utf-16-le")

    def us_varchar(self):
        n = self.u16()
        return self.take(2 * n).decode("utf-16-le")

    def at_end(self):
        return self.pos >= len(self.data)


def skip_all_headers(reader):
    """Skips ALL_HEADERS (TDS 7.2+) and returns the transaction descriptor it carried, if any."""
    start = reader.pos
    total = reader.u32()
    descriptor = None
    if total < 4 or start + total > len(reader.data):
        raise ProtocolError("ALL_HEADERS length %d" % total)
    while reader.pos < start + total:
        hlen = reader.u32()
        htype = reader.u16()
        body = reader.take(hlen - 6)
        if htype == 2 and len(body) >= 8:
            descriptor = body[:8]
    reader.pos = start + total
    return descriptor


def parse_prelogin(payload):
    """Returns {option: bytes} of a PRELOGIN request."""
    options = {}
    pos = 0
    while pos < len(payload) and payload[pos] != 0xFF:
        if pos + 5 > len(payload):
            raise ProtocolError("PRELOGIN option list truncated")
        token, off, length = struct.unpack(">BHH", payload[pos:pos + 5])
        options[token] = payload[off:off + length]
        pos += 5
    return options


def prelogin_reply(thread_id=0, encryption=0x02):
    version = bytes([16, 0, 0x03, 0xE8, 0, 0])  # 16.0.1000, sub-build 0
    items = [
        (0x00, version),
        (0x01, bytes([encryption])),    # ENCRYPT_NOT_SUP unless told
        (0x02, b"\x00"),                # instance: matches
        (0x03, struct.pack(">I", thread_id)),
        (0x04, b"\x00"),                # MARS off
    ]
    head_len = 5 * len(items) + 1
    head = bytearray()
    body = bytearray()
    for token, data in items:
        head += struct.pack(">BHH", token, head_len + len(body), len(data))
        body += data
    head.append(0xFF)
    return bytes(head + body)


def decode_password(raw):
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b << 4) & 0xF0) | (b >> 4))
    return out.decode("utf-16-le", errors="replace")


def parse_login7(payload):
    r = Reader(payload)
    length = r.u32()
    version = r.u32()
    packet_size = r.u32()
    r.take(4 + 4 + 4)          # client program version, pid, connection id
    flags = r.take(4)
    r.take(4 + 4)              # time zone, LCID

    def field(offset_pos):
        off, n = struct.unpack("<HH", payload[offset_pos:offset_pos + 4])
        return payload[off:off + 2 * n]

    if len(payload) < 94 or length > len(payload):
        raise ProtocolError("LOGIN7 truncated")
    text = lambda pos: field(pos).decode("utf-16-le", errors="replace")
    return {
        "version": version,
        "packet_size": packet_size,
        "flags": flags,
        "host": text(36),
        "user": text(40),
        "password": decode_password(field(44)),
        "app": text(48),
        "server": text(52),
        "library": text(60),
        "language": text(64),
        "database": text(68),
    }


# ---------------------------------------------------------------------------------------------
# RPC parameters

class Param:
    """One RPC parameter as received: name (may be empty), status flags, the SQL type name the
    client declared through its wire type, and the value decoded to Python (None for NULL)."""

    def __init__(self, name, status, type_name, value):
        self.name = name
        self.status = status
        self.type_name = type_name
        self.value = value

    @property
    def is_output(self):
        return bool(self.status & 0x01)


def _codec_for(collation):
    # Only Latin1_General-style collations are ever sent by FreeTDS for this server (it echoes
    # the login collation), so varchar data is Windows-1252.
    return "cp1252"


def _read_plp(r):
    total = r.u64()
    if total == PLP_NULL:
        return None
    parts = []
    while True:
        n = r.u32()
        if n == 0:
            break
        parts.append(r.take(n))
    return b"".join(parts)


_EPOCH_1900 = datetime.datetime(1900, 1, 1)
_EPOCH_0001 = datetime.date(1, 1, 1)


def _int_le(data, signed=True):
    return int.from_bytes(data, "little", signed=signed)


def read_param_value(r):
    """Reads TYPE_INFO and the value that follows. Returns (type name, value)."""
    t = r.u8()
    fixed = {T_INT1: (1, "tinyint"), T_BIT: (1, "bit"), T_INT2: (2, "smallint"),
             T_INT4: (4, "int"), T_INT8: (8, "bigint"), T_FLT4: (4, "real"), T_FLT8: (8, "float"),
             T_MONEY: (8, "money"), T_MONEY4: (4, "smallmoney"), T_DATETIME: (8, "datetime"),
             T_DATETIM4: (4, "smalldatetime"), T_NULL: (0, "int")}
    if t in fixed:
        size, name = fixed[t]
        return name, _decode_fixed(t, r.take(size)) if size else None
    if t in (T_INTN, T_BITN, T_FLTN, T_MONEYN, T_DATETIMN, T_GUID):
        maxlen = r.u8()
        n = r.u8()
        data = r.take(n) if n else None
        if t == T_INTN:
            name = {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}.get(maxlen, "int")
            return name, None if data is None else _int_le(data, signed=(maxlen != 1))
        if t == T_BITN:
            return "bit", None if data is None else int(data[0] != 0)
        if t == T_FLTN:
            name = "real" if maxlen == 4 else "float"
            if data is None:
                return name, None
            return name, struct.unpack("<f" if n == 4 else "<d", data)[0]
        if t == T_MONEYN:
            name = "smallmoney" if maxlen == 4 else "money"
            if data is None:
                return name, None
            return name, _decode_fixed(T_MONEY4 if n == 4 else T_MONEY, data)
        if t == T_DATETIMN:
            name = "smalldatetime" if maxlen == 4 else "datetime"
            if data is None:
                return name, None
            return name, _decode_fixed(T_DATETIM4 if n == 4 else T_DATETIME, data)
        return "uniqueidentifier", None if data is None else _guid_text(data)
    if t in (T_DECIMALN, T_NUMERICN):
        r.u8()
        prec = r.u8()
        scale = r.u8()
        n = r.u8()
        name = "%s(%d,%d)" % ("decimal" if t == T_DECIMALN else "numeric", prec, scale)
        if n == 0:
            return name, None
        data = r.take(n)
        mag = _int_le(data[1:], signed=False)
        value = mag if data[0] == 1 else -mag
        if scale == 0:
            return name, value
        return name, value / (10 ** scale)
    if t == T_DATEN:
        n = r.u8()
        if n == 0:
            return "date", None
        days = _int_le(r.take(3), signed=False)
        return "date", (_EPOCH_0001 + datetime.timedelta(days=days)).isoformat()
    if t in (T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
        scale = r.u8()
        n = r.u8()
        name = {T_TIMEN: "time", T_DATETIME2N: "datetime2",
                T_DATETIMEOFFSETN: "datetimeoffset"}[t]
        if n == 0:
            return name, None
        data = r.take(n)
        tlen = n - (3 if t != T_TIMEN else 0) - (2 if t == T_DATETIMEOFFSETN else 0)
        ticks = _int_le(data[:tlen], signed=False)
        seconds = ticks / (10 ** scale)
        clock = (datetime.datetime.min + datetime.timedelta(seconds=seconds)).time()
        if t == T_TIMEN:
            return name, clock.isoformat()
        days = _int_le(data[tlen:tlen + 3], signed=False)
        day = _EPOCH_0001 + datetime.timedelta(days=days)
        return name, datetime.datetime.combine(day, clock).isoformat(sep=" ")
    if t in (T_BIGVARCHAR, T_BIGCHAR, T_NVARCHAR, T_NCHAR):
        maxlen = r.u16()
        collation = r.take(5)
        wide = t in (T_NVARCHAR, T_NCHAR)
        base = {T_BIGVARCHAR: "varchar", T_BIGCHAR: "char", T_NVARCHAR: "nvarchar",
                T_NCHAR: "nchar"}[t]
        if maxlen == 0xFFFF:
            name = base + "(max)"
            data = _read_plp(r)
        else:
            name = "%s(%d)" % (base, maxlen // 2 if wide else maxlen)
            n = r.u16()
            data = None if n == 0xFFFF else r.take(n)
        if data is None:
            return name, None
        return name, data.decode("utf-16-le") if wide else data.decode(_codec_for(collation),
                                                                       errors="replace")
    if t in (T_BIGVARBINARY, T_BIGBINARY):
        maxlen = r.u16()
        base = "varbinary" if t == T_BIGVARBINARY else "binary"
        if maxlen == 0xFFFF:
            return base + "(max)", _read_plp(r)
        n = r.u16()
        return "%s(%d)" % (base, maxlen), None if n == 0xFFFF else r.take(n)
    if t in (T_TEXT, T_NTEXT, T_IMAGE):
        r.u32()
        collation = r.take(5) if t != T_IMAGE else None
        n = r.i32()
        name = {T_TEXT: "text", T_NTEXT: "ntext", T_IMAGE: "image"}[t]
        if n < 0:
            return name, None
        data = r.take(n)
        if t == T_NTEXT:
            return name, data.decode("utf-16-le")
        if t == T_TEXT:
            return name, data.decode(_codec_for(collation), errors="replace")
        return name, data
    if t in (T_VARCHAR, T_CHAR, T_VARBINARY, T_BINARY):
        maxlen = r.u8()
        if t in (T_VARCHAR, T_CHAR):
            r.take(5)
        n = r.u8()
        name = {T_VARCHAR: "varchar", T_CHAR: "char", T_VARBINARY: "varbinary",
                T_BINARY: "binary"}[t] + "(%d)" % maxlen
        if n == 0xFF:
            return name, None
        data = r.take(n)
        if t in (T_VARCHAR, T_CHAR):
            return name, data.decode("cp1252", errors="replace")
        return name, data
    raise ProtocolError("unsupported parameter type 0x%02X" % t)


def _guid_text(d):
    return "%08X-%04X-%04X-%s-%s" % (_int_le(d[0:4], False), _int_le(d[4:6], False),
                                     _int_le(d[6:8], False), d[8:10].hex().upper(),
                                     d[10:16].hex().upper())


def _decode_fixed(t, data):
    if t in (T_INT1,):
        return data[0]
    if t == T_BIT:
        return int(data[0] != 0)
    if t in (T_INT2, T_INT4, T_INT8):
        return _int_le(data)
    if t == T_FLT4:
        return struct.unpack("<f", data)[0]
    if t == T_FLT8:
        return struct.unpack("<d", data)[0]
    if t == T_MONEY:
        hi, lo = struct.unpack("<iI", data)
        return ((hi << 32) | lo) / 10000
    if t == T_MONEY4:
        return struct.unpack("<i", data)[0] / 10000
    if t == T_DATETIME:
        days, ticks = struct.unpack("<iI", data)
        value = _EPOCH_1900 + datetime.timedelta(days=days, milliseconds=ticks * 10 / 3)
        return value.isoformat(sep=" ", timespec="milliseconds")
    if t == T_DATETIM4:
        days, minutes = struct.unpack("<HH", data)
        return (_EPOCH_1900 + datetime.timedelta(days=days, minutes=minutes)).isoformat(sep=" ")
    return None


def parse_rpc(payload, tds72):
    """Returns (descriptor, procedure name or id, option flags, [Param]) of an RPC request. Only
    the first procedure of a batched RPC is run; FreeTDS never batches them."""
    r = Reader(payload)
    descriptor = skip_all_headers(r) if tds72 else None
    n = r.u16()
    if n == 0xFFFF:
        proc = r.u16()
    else:
        proc = r.take(2 * n).decode("utf-16-le")
    options = r.u16()
    params = []
    while not r.at_end():
        if r.data[r.pos] in (0x80, 0xFF, 0xFE):
            break
        name = r.b_varchar()
        status = r.u8()
        type_name, value = read_param_value(r)
        params.append(Param(name, status, type_name, value))
    return descriptor, proc, options, params


def parse_batch(payload, tds72):
    r = Reader(payload)
    descriptor = skip_all_headers(r) if tds72 else None
    return descriptor, payload[r.pos:].decode("utf-16-le", errors="replace")


# ---------------------------------------------------------------------------------------------
# Writing responses

def envchange_text(kind, new, old):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body


def envchange_bytes(kind, new, old):
    body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    return bytes([TOK_ENVCHANGE]) + struct.pack("<H", len(body)) + body


def message(token, number, state, severity, text, server, proc="", line=1, tds72=True):
    body = (struct.pack("<iBB", number, state, severity) + us_varchar(text) + b_varchar(server)
            + b_varchar(proc) + (struct.pack("<i", line) if tds72 else struct.pack("<H", line)))
    return bytes([token]) + struct.pack("<H", len(body)) + body


def loginack(version, prog_name="Microsoft SQL Server", prog_version=(16, 0, 3, 0xE8)):
    body = bytes([1]) + struct.pack(">I", version) + b_varchar(prog_name) + bytes(prog_version)
    return bytes([TOK_LOGINACK]) + struct.pack("<H", len(body)) + body


def done(token, status, curcmd, count, tds72=True):
    return bytes([token]) + struct.pack("<HH", status, curcmd) + (
        struct.pack("<Q", count) if tds72 else struct.pack("<I", count & 0xFFFFFFFF))


def returnstatus(value):
    return bytes([TOK_RETURNSTATUS]) + struct.pack("<i", value)


class Column:
    """A result column: kind is 'int' (size 1/2/4/8), 'bit', 'float', 'nvarchar' (size in
    characters, None for nvarchar(max)) or 'varbinary' (size in bytes, None for max)."""

    def __init__(self, name, kind, size, nullable=True):
        self.name = name
        self.kind = kind
        self.size = size
        self.nullable = nullable

    def type_info(self):
        if self.kind == "int":
            return bytes([T_INTN, self.size])
        if self.kind == "bit":
            return bytes([T_BITN, 1])
        if self.kind == "float":
            return bytes([T_FLTN, 8])
        if self.kind == "nvarchar":
            maxlen = 0xFFFF if self.size is None else 2 * self.size
            return bytes([T_NVARCHAR]) + struct.pack("<H", maxlen) + COLLATION
        if self.kind == "varbinary":
            maxlen = 0xFFFF if self.size is None else self.size
            return bytes([T_BIGVARBINARY]) + struct.pack("<H", maxlen)
        raise ValueError(self.kind)

    def is_plp(self):
        return self.kind in ("nvarchar", "varbinary") and self.size is None

    def value(self, v):
        """The encoded value, NULL included, as ROW carries it."""
        if self.kind in ("int", "bit", "float"):
            if v is None:
                return b"\x00"
            if self.kind == "int":
                return bytes([self.size]) + int(v).to_bytes(self.size, "little",
                                                            signed=(self.size != 1))
            if self.kind == "bit":
                return b"\x01" + (b"\x01" if v else b"\x00")
            return b"\x08" + struct.pack("<d", float(v))
        if v is None:
            return struct.pack("<Q", PLP_NULL) if self.is_plp() else b"\xFF\xFF"
        data = ucs2(str(v)) if self.kind == "nvarchar" else bytes(v)
        if self.is_plp():
            out = struct.pack("<Q", len(data))
            if data:
                out += struct.pack("<I", len(data)) + data
            return out + b"\x00\x00\x00\x00"
        return struct.pack("<H", len(data)) + data


def colmetadata(columns, tds72=True):
    out = bytearray([TOK_COLMETADATA]) + struct.pack("<H", len(columns))
    for c in columns:
        usertype = struct.pack("<I", 0) if tds72 else struct.pack("<H", 0)
        flags = 0x0001 if c.nullable else 0x0000
        out += usertype + struct.pack("<H", flags) + c.type_info() + b_varchar(c.name)
    return bytes(out)


def row(columns, values, nbc=False):
    if nbc and any(v is None for v in values):
        bitmap = bytearray((len(columns) + 7) // 8)
        body = bytearray()
        for i, (c, v) in enumerate(zip(columns, values)):
            if v is None:
                bitmap[i // 8] |= 1 << (i % 8)
            else:
                body += c.value(v)
        return bytes([TOK_NBCROW]) + bytes(bitmap) + bytes(body)
    return bytes([TOK_ROW]) + b"".join(c.value(v) for c, v in zip(columns, values))


def returnvalue_int(ordinal, name, value, tds72=True):
    usertype = struct.pack("<I", 0) if tds72 else struct.pack("<H", 0)
    encoded = b"\x00" if value is None else b"\x04" + struct.pack("<i", value)
    return (bytes([TOK_RETURNVALUE]) + struct.pack("<H", ordinal) + b_varchar(name)
            + b"\x01" + usertype + struct.pack("<H", 0x0001) + bytes([T_INTN, 4]) + encoded)
