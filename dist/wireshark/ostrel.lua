-- SPDX-FileCopyrightText: 2026 The libostrel developers
-- SPDX-License-Identifier: MIT
--
-- Wireshark dissector for the captures of `ostrel capture` (ostrel(1),
-- CAPTURE FILES): pcapng packets of link type user 0, each one copy from
-- the bus of ostrel-simd: a 64-byte copy head (time, both sides'
-- connection, pid and command name), then the frame as it crossed (a
-- 32-byte header and its payload) or a note's text.  The payloads are the
-- certificate service's requests and replies; every field is filterable
-- (ostrel.opcode == 8438, ostrel.verify.status != 0).
--
--   tshark -X lua_script:ostrel.lua -r bus.pcapng
--
-- or copy this file into Wireshark's personal Lua plugins directory.
-- Every read is checked against the bytes there are: a frame that does not
-- read is marked malformed (expert info), and the dissector never fails.

local ostrel = Proto("ostrel", "Ostrel certificate service bus")

local COPY_HEAD = 64
local FRAME_HEAD = 32
local VERIFY_REPLY = 1040
local CERTINFO_HEAD = 16
local ENTRY_HEAD = 44
local MAX_ENTRIES = 16
local MAX_METHODS = 5
local MAX_CA_FILES = 10
local NAME_SIZE = 64

local kinds = {
    [1] = "attach", [2] = "detach", [3] = "option", [4] = "send", [5] = "request", [6] = "reply",
    [7] = "notify", [8] = "deliver", [9] = "ack", [10] = "unreachable", [11] = "monitor", [12] = "copy",
}
local opcodes = {
    [7946] = "CERT_OPC_APP_REQ_REMOTE", [7950] = "CERT_OPC_LDAP_GROUP_IN_USE", [8438] = "CERT_OPC_APP_REQ",
    [8455] = "CERT_OPC_NOTIFY_1", [8456] = "CERT_OPC_NOTIFY_2", [8459] = "CERT_OPC_NOTIFY_3",
    [8460] = "CERT_OPC_NOTIFY_4",
}
local notify_types = { [8455] = 1, [8456] = 2, [8459] = 3, [8460] = 4 }
local controls = { [1] = "add-fault", [2] = "list-faults", [3] = "clear-faults", [4] = "identify" }
local req_types = { [1] = "get-all", [2] = "revocation-check", [3] = "verify" }
local formats = { [1] = "DER", [2] = "PEM" }
local copy_whats = { [1] = "frame", [2] = "note" }
local revoke_words = { [0] = "good", [1] = "revoked", [2] = "unknown" }

local F = {
    head = ProtoField.none("ostrel.head", "Copy head"),
    frame = ProtoField.none("ostrel.frame", "Frame header"),
    payload = ProtoField.none("ostrel.payload", "Payload"),
    time = ProtoField.uint64("ostrel.time_ns", "Time routed (ns since the epoch)"),
    what = ProtoField.uint32("ostrel.copy.what", "Copy of", base.DEC, copy_whats),
    copy_flags = ProtoField.uint32("ostrel.copy.flags", "Copy flags", base.HEX),
    cut = ProtoField.bool("ostrel.copy.cut", "Payload cut short", 32, nil, 0x1),
    from_conn = ProtoField.uint32("ostrel.from.conn", "Sender connection"),
    from_pid = ProtoField.uint32("ostrel.from.pid", "Sender pid"),
    from_comm = ProtoField.string("ostrel.from.comm", "Sender command"),
    to_conn = ProtoField.uint32("ostrel.to.conn", "Receiver connection"),
    to_pid = ProtoField.uint32("ostrel.to.pid", "Receiver pid"),
    to_comm = ProtoField.string("ostrel.to.comm", "Receiver command"),
    note = ProtoField.string("ostrel.note", "Note"),

    kind = ProtoField.uint32("ostrel.kind", "Kind", base.DEC, kinds),
    flags = ProtoField.uint32("ostrel.flags", "Flags", base.HEX),
    response = ProtoField.bool("ostrel.response", "Response", 32, nil, 0x1),
    has_payload = ProtoField.bool("ostrel.has_payload", "Has payload", 32, nil, 0x2),
    opcode = ProtoField.uint32("ostrel.opcode", "Opcode", base.DEC, opcodes),
    token = ProtoField.uint32("ostrel.token", "Token"),
    addr = ProtoField.bytes("ostrel.addr", "Address"),
    payload_len = ProtoField.uint32("ostrel.payload_len", "Payload length"),
    value = ProtoField.uint32("ostrel.value", "Value"),
    errno = ProtoField.uint32("ostrel.errno", "Errno"),

    req_type = ProtoField.uint32("ostrel.req.type", "Request type", base.DEC, req_types),
    req_len = ProtoField.uint32("ostrel.req.len", "Request length"),
    format = ProtoField.uint32("ostrel.req.format", "Certificate format", base.DEC, formats),
    verify_flags = ProtoField.uint32("ostrel.req.flags", "Verification flags", base.HEX),
    body_len = ProtoField.uint32("ostrel.req.body_len", "Body length"),
    cert_len = ProtoField.uint32("ostrel.req.cert_len", "Certificate length"),
    cert = ProtoField.bytes("ostrel.req.cert", "Certificate"),
    name1 = ProtoField.string("ostrel.remote.name1", "Remote name 1"),
    name2 = ProtoField.string("ostrel.remote.name2", "Remote name 2"),
    group = ProtoField.string("ostrel.ldap.group", "LDAP server group"),

    reply_type = ProtoField.uint32("ostrel.reply.type", "Reply type", base.DEC, req_types),
    reply_status = ProtoField.uint32("ostrel.reply.status", "Request status", base.HEX),
    reply_len = ProtoField.uint32("ostrel.reply.len", "Reply length"),
    verify_status = ProtoField.uint32("ostrel.verify.status", "Verification status"),
    verify_detail = ProtoField.string("ostrel.verify.detail", "Verification detail"),
    revoke_info = ProtoField.uint32("ostrel.revoke.info", "Revocation info"),
    revoke_status = ProtoField.uint32("ostrel.revoke.status", "Revocation status", base.DEC, revoke_words),
    ldap_answer = ProtoField.uint32("ostrel.ldap.answer", "LDAP group answer"),
    ldap_in_use = ProtoField.bool("ostrel.ldap.in_use", "LDAP group in use"),

    notify_type = ProtoField.uint32("ostrel.notify.type", "Notify type"),
    info_type = ProtoField.uint32("ostrel.certinfo.type", "Reply type"),
    info_status = ProtoField.uint32("ostrel.certinfo.status", "Reply status", base.HEX),
    info_len = ProtoField.uint32("ostrel.certinfo.len", "Reply data length"),
    info_count = ProtoField.uint32("ostrel.certinfo.count", "Records"),
    record = ProtoField.uint32("ostrel.record", "Record"),
    entry_len = ProtoField.uint32("ostrel.record.entry_len", "Entry length"),
    word1 = ProtoField.uint32("ostrel.record.info_word_1", "info_word_1", base.HEX),
    word2 = ProtoField.uint32("ostrel.record.info_word_2", "info_word_2", base.HEX),
    ca_count = ProtoField.uint32("ostrel.record.ca_count", "ca_count"),
    method = ProtoField.uint32("ostrel.record.method", "Revocation check method"),
    method_count = ProtoField.uint32("ostrel.record.method_count", "Revocation check methods"),
    first_ca_len = ProtoField.uint32("ostrel.record.first_ca_name_len", "first_ca_name_len"),
    first_ca = ProtoField.bytes("ostrel.record.first_ca_name", "first_ca_name"),
    long_text = ProtoField.string("ostrel.record.long_text", "long_text"),
    short1 = ProtoField.string("ostrel.record.short_text_1", "short_text_1"),
    short2 = ProtoField.string("ostrel.record.short_text_2", "short_text_2"),
    mid1 = ProtoField.string("ostrel.record.mid_text_1", "mid_text_1"),
    mid2 = ProtoField.string("ostrel.record.mid_text_2", "mid_text_2"),
    ca_file = ProtoField.string("ostrel.record.ca_file", "ca_file"),

    control = ProtoField.uint32("ostrel.control", "Control request", base.DEC, controls),
    control_status = ProtoField.uint32("ostrel.control.status", "Control status"),
    control_text = ProtoField.string("ostrel.control.text", "Control text"),
    fault_count = ProtoField.uint32("ostrel.control.faults", "Faults in force"),
    fault_entry = ProtoField.uint32("ostrel.control.fault.id", "Fault"),
    fault_hit = ProtoField.uint64("ostrel.control.fault.hit", "Requests it took"),
    fault_matched = ProtoField.uint64("ostrel.control.fault.matched", "Requests that matched"),
    fault_text = ProtoField.string("ostrel.control.fault.spec", "Fault"),
    id_flags = ProtoField.uint32("ostrel.identity.flags", "Identity flags", base.HEX),
    id_simulator = ProtoField.bool("ostrel.identity.simulator", "The simulator's own answers", 32, nil, 0x1),
    id_faults = ProtoField.bool("ostrel.identity.faults", "Faults in force", 32, nil, 0x2),
    id_store_gone = ProtoField.bool("ostrel.identity.store_gone", "The store directory is gone", 32, nil, 0x4),
    id_name = ProtoField.string("ostrel.identity.name", "Served by"),
    id_version = ProtoField.string("ostrel.identity.version", "Version"),
    id_store = ProtoField.string("ostrel.identity.store", "Store"),
    id_runtime_store = ProtoField.string("ostrel.identity.runtime_store", "Runtime store"),

    registered = ProtoField.bool("ostrel.registered", "Registered (deregistered when false)"),
    response_in = ProtoField.framenum("ostrel.response_in", "Response in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("ostrel.response_to", "Response to", base.NONE, frametype.REQUEST),
    response_time = ProtoField.relative_time("ostrel.time", "Response time"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
ostrel.fields = field_list

local malformed = ProtoExpert.new("ostrel.malformed", "Malformed ostrel frame", expert.group.MALFORMED,
    expert.severity.ERROR)
local unknown = ProtoExpert.new("ostrel.unknown", "Not a message of the certificate service",
    expert.group.UNDECODED, expert.severity.NOTE)
local fault = ProtoExpert.new("ostrel.fault", "Fault injected by the service", expert.group.COMMENTS_GROUP,
    expert.severity.WARN)
ostrel.experts = { malformed, unknown, fault }

-- ---- reading the raw bytes, every offset checked ---------------------------

-- A view of |len| bytes of |tvb| at |off|: the raw string for reads, the
-- tvb for the tree.
local function view(tvb, off, len)
    return { tvb = tvb, off = off, len = len, raw = len > 0 and tvb:raw(off, len) or "" }
end

local function u32(v, at)
    local a, b, c, d = v.raw:byte(at + 1, at + 4)
    return ((a * 256 + b) * 256 + c) * 256 + d
end

local function range(v, at, n) return v.tvb(v.off + at, n) end

-- Adds the big-endian word at |at| as |field|; false when it is not there.
local function word(tree, v, field, at)
    if at + 4 > v.len then return nil end
    local w = u32(v, at)
    tree:add(field, range(v, at, 4), w)
    return w
end

-- The NUL-terminated text at |at| within |size| bytes: its text and its
-- length with the NUL; nil when no NUL lies there.
local function text_at(v, at, size)
    local limit = math.min(v.len, at + size)
    local nul = v.raw:find("\0", at + 1, true)
    if nul == nil or nul > limit then return nil end
    return v.raw:sub(at + 1, nul - 1), nul - at
end

-- The length of the text of a field of |size| bytes at |at|, NUL-padded or
-- filling it.
local function padded_len(v, at, size)
    local nul = v.raw:find("\0", at + 1, true)
    if nul == nil or nul > at + size then return size end
    return nul - 1 - at
end

-- Printable text for the summary line.
local function printable(s) return (s:gsub("[^\32-\126]", "?")) end

-- Adds the |len| bytes of text at |at| as |field|, read by Wireshark (so
-- that bytes that are no text show as such); the text, printable.
local function add_text(tree, field, v, at, len)
    tree:add(field, range(v, at, len))
    return printable(v.raw:sub(at + 1, at + len))
end

local function bad(tree, pinfo, text)
    tree:add_proto_expert_info(malformed, text)
    pinfo.cols.info:append(" [malformed: " .. text .. "]")
end

-- ---- payloads ----------------------------------------------------------------

local function cert_request(tree, pinfo, v, at, verify)
    local head = verify and 20 or 16
    if v.len - at < head then return bad(tree, pinfo, (verify and "verify" or "revocation check") .. " request cut short") end
    word(tree, v, F.req_type, at)
    word(tree, v, F.req_len, at + 4)
    local format = word(tree, v, F.format, at + 8)
    if verify then word(tree, v, F.verify_flags, at + 12) end
    word(tree, v, F.body_len, at + head - 4)
    local n = v.len - at - head
    if n > 0 then
        tree:add(F.cert_len, range(v, at + head, n), n)
        tree:add(F.cert, range(v, at + head, n))
    else
        tree:add(F.cert_len, range(v, at, head), 0)
    end
    pinfo.cols.info:append(": " .. (verify and "verify" or "revocation-check") .. " " .. (formats[format] or "?")
        .. ", " .. n .. " certificate bytes")
end

local function request(tree, pinfo, v, opcode)
    if opcode == 7950 then
        local name, n = text_at(v, 0, v.len)
        if name == nil or n ~= v.len then return bad(tree, pinfo, "LDAP group query is not one NUL-terminated name") end
        name = add_text(tree, F.group, v, 0, n - 1)
        pinfo.cols.info:append(": ldap-group " .. name)
        return
    end
    if opcode == 7946 then
        if v.len < 2 * NAME_SIZE then return bad(tree, pinfo, "remote verify request cut short") end
        local n1 = add_text(tree, F.name1, v, 0, padded_len(v, 0, NAME_SIZE))
        local n2 = add_text(tree, F.name2, v, NAME_SIZE, padded_len(v, NAME_SIZE, NAME_SIZE))
        cert_request(tree, pinfo, v, 2 * NAME_SIZE, true)
        pinfo.cols.info:append(" for " .. n1 .. ", " .. n2)
        return
    end
    if opcode ~= 8438 then return tree:add_proto_expert_info(unknown, "a request of opcode " .. opcode) end
    if v.len < 8 then return bad(tree, pinfo, "request cut short") end
    local t = u32(v, 0)
    if t == 1 then
        word(tree, v, F.req_type, 0)
        word(tree, v, F.req_len, 4)
        pinfo.cols.info:append(": get-all")
        if v.len ~= 8 then bad(tree, pinfo, "get-all request of " .. v.len .. " bytes") end
    elseif t == 2 or t == 3 then
        cert_request(tree, pinfo, v, 0, t == 3)
    else
        word(tree, v, F.req_type, 0)
        bad(tree, pinfo, "request type " .. t .. " is none the service knows")
    end
end

-- One entry of a certificate information reply at |at|; its length, or nil.
local function record(tree, pinfo, v, at, index)
    if v.len - at < ENTRY_HEAD then return nil, "entry " .. index .. " cut short" end
    local len = u32(v, at)
    if len < ENTRY_HEAD or len > v.len - at then return nil, "entry " .. index .. " has length " .. len end
    local e = view(v.tvb, v.off + at, len)
    local rt = tree:add(F.record, range(v, at, len), index)
    word(rt, e, F.entry_len, 0)
    word(rt, e, F.word1, 4)
    word(rt, e, F.word2, 8)
    local ca_count = word(rt, e, F.ca_count, 12)
    local count = u32(e, 36)
    for i = 0, math.min(count, MAX_METHODS) - 1 do word(rt, e, F.method, 16 + 4 * i) end
    word(rt, e, F.method_count, 36)
    local first = word(rt, e, F.first_ca_len, 40)
    if count > MAX_METHODS then return nil, "entry " .. index .. " has " .. count .. " methods" end
    if ca_count > MAX_CA_FILES then return nil, "entry " .. index .. " has " .. ca_count .. " CA files" end
    if first > 513 or first > len - ENTRY_HEAD then return nil, "entry " .. index .. " has a CA name of " .. first .. " bytes" end
    if first > 0 then rt:add(F.first_ca, range(e, ENTRY_HEAD, first)) end
    local pos = ENTRY_HEAD + first
    local texts = { { F.long_text, 513 }, { F.short1, 65 }, { F.short2, 65 }, { F.mid1, 193 }, { F.mid2, 193 } }
    for _ = 1, ca_count do texts[#texts + 1] = { F.ca_file, 193 } end
    for _, t in ipairs(texts) do
        local s, n = text_at(e, pos, t[2])
        if s == nil then return nil, "entry " .. index .. " has a text without its NUL" end
        add_text(rt, t[1], e, pos, n - 1)
        pos = pos + n
    end
    if pos ~= len then return nil, "entry " .. index .. " ends " .. (len - pos) .. " bytes after its last text" end
    rt:append_text(": " .. printable(text_at(e, ENTRY_HEAD + first, 513)))
    return len
end

-- A status word as `ostrel monitor` and `ostrel chart` write it.
local function status_word(s)
    if s < 65536 then return tostring(s) end
    return string.format("0x%08X", s)
end

-- "cut short (N bytes)", "cut short (N of M bytes)": the words of the
-- monitor and the chart for a payload that was cut on its way.
local function cut_short(what, pinfo, len, whole)
    pinfo.cols.info:append(": " .. what .. " cut short (" .. len .. (whole and " of " .. whole or "") .. " bytes)")
end

-- A certificate information reply: a nonzero reply status stands where
-- the records would be, and is no count of them.
local function certinfo(tree, pinfo, v, what)
    if v.len < CERTINFO_HEAD then
        cut_short(what, pinfo, v.len)
        return bad(tree, pinfo, what .. " cut short")
    end
    word(tree, v, F.info_type, 0)
    local status = word(tree, v, F.info_status, 4)
    local total = word(tree, v, F.info_len, 8)
    if status ~= 0 then
        pinfo.cols.info:append(": " .. what .. " status " .. status_word(status))
        return
    end
    if total > v.len then
        cut_short(what, pinfo, v.len, total)
        return bad(tree, pinfo, "reply data length " .. total .. " for " .. v.len .. " bytes")
    end
    local n = word(tree, v, F.info_count, 12)
    pinfo.cols.info:append(": " .. what .. " " .. n .. (n == 1 and " record" or " records"))
    if n > MAX_ENTRIES then return bad(tree, pinfo, n .. " records, more than " .. MAX_ENTRIES) end
    if total ~= v.len then bad(tree, pinfo, "reply data length " .. total .. " for " .. v.len .. " bytes") end
    local at = CERTINFO_HEAD
    for i = 1, n do
        local len, why = record(tree, pinfo, v, at, i)
        if len == nil then return bad(tree, pinfo, why) end
        at = at + len
    end
    if at ~= v.len then bad(tree, pinfo, (v.len - at) .. " bytes after the last record") end
end

local function ldap_reply(tree, pinfo, v)
    local a = word(tree, v, F.ldap_answer, 0)
    if a == nil then
        cut_short("ldap-group", pinfo, v.len)
        return bad(tree, pinfo, "LDAP group reply cut short")
    end
    tree:add(F.ldap_in_use, range(v, 0, 4), a ~= 0)
    local says = a == 0 and "not in use" or a == 1 and "in use" or "answer " .. status_word(a)
    pinfo.cols.info:append(": ldap-group " .. says)
end

local function revocation_reply(tree, pinfo, v, status)
    if v.len < 20 then
        cut_short("revocation-check", pinfo, v.len)
        return bad(tree, pinfo, "revocation check reply cut short")
    end
    word(tree, v, F.revoke_info, 12)
    local r = word(tree, v, F.revoke_status, 16)
    if status ~= 0 then return pinfo.cols.info:append(": revocation-check request status " .. status_word(status)) end
    pinfo.cols.info:append(": revocation-check revoke_status " .. status_word(r)
        .. (revoke_words[r] and " (" .. revoke_words[r] .. ")" or ""))
end

local function reply(tree, pinfo, v, opcode)
    if opcode == 7950 then return ldap_reply(tree, pinfo, v) end
    if opcode ~= 8438 and opcode ~= 7946 then return tree:add_proto_expert_info(unknown, "a reply of opcode " .. opcode) end
    local what = opcode == 7946 and "remote-verify" or "verify"
    if v.len < 4 then
        cut_short("reply", pinfo, v.len)
        return bad(tree, pinfo, "reply cut short")
    end
    local t = u32(v, 0)
    if opcode == 8438 and t == 1 then return certinfo(tree, pinfo, v, "get-all") end
    if v.len < 12 then
        cut_short(opcode == 8438 and t == 2 and "revocation-check" or what, pinfo, v.len)
        return bad(tree, pinfo, "reply cut short")
    end
    word(tree, v, F.reply_type, 0)
    local status = word(tree, v, F.reply_status, 4)
    word(tree, v, F.reply_len, 8)
    if opcode == 8438 and t == 2 then return revocation_reply(tree, pinfo, v, status) end
    if opcode == 8438 and t ~= 3 then return pinfo.cols.info:append(": reply type " .. t) end
    if v.len < VERIFY_REPLY then
        cut_short(what, pinfo, v.len)
        return bad(tree, pinfo, "verify reply of " .. v.len .. " bytes, not " .. VERIFY_REPLY)
    end
    local s = word(tree, v, F.verify_status, 12)
    local detail = add_text(tree, F.verify_detail, v, 16, padded_len(v, 16, VERIFY_REPLY - 16))
    local says = status ~= 0 and "request status " .. status_word(status) or "status " .. status_word(s)
    pinfo.cols.info:append(": " .. what .. " " .. says .. (detail ~= "" and " (" .. detail .. ")" or ""))
end

local function control(tree, pinfo, v, opcode, is_response, opcode_range)
    tree:add(F.control, opcode_range, opcode)
    pinfo.cols.info:append(": control " .. (controls[opcode] or tostring(opcode)))
    if not is_response then
        if v.len > 0 then add_text(tree, F.control_text, v, 0, v.len) end
        return
    end
    local s = word(tree, v, F.control_status, 0)
    if s == nil then return bad(tree, pinfo, "control answer cut short") end
    if s ~= 0 or opcode == 1 or opcode == 3 then
        if v.len > 4 then add_text(tree, F.control_text, v, 4, v.len - 4) end
        return
    end
    if opcode == 2 then
        local n = word(tree, v, F.fault_count, 4)
        if n == nil or (v.len - 8) ~= n * 276 then return bad(tree, pinfo, "fault list of the wrong length") end
        for i = 0, n - 1 do
            local at = 8 + i * 276
            local et = tree:add(F.fault_entry, range(v, at, 276), u32(v, at))
            et:add(F.fault_hit, range(v, at + 4, 8))
            et:add(F.fault_matched, range(v, at + 12, 8))
            local spec = text_at(v, at + 20, 256)
            if spec == nil then return bad(tree, pinfo, "fault " .. (i + 1) .. " without its NUL") end
            et:append_text(": " .. add_text(et, F.fault_text, v, at + 20, #spec))
        end
        return
    end
    if opcode == 4 then
        if v.len < 4 + 8260 then return bad(tree, pinfo, "identity cut short") end
        word(tree, v, F.id_flags, 4)
        tree:add(F.id_simulator, range(v, 4, 4))
        tree:add(F.id_faults, range(v, 4, 4))
        tree:add(F.id_store_gone, range(v, 4, 4))
        local fields = { { F.id_name, 8, 32 }, { F.id_version, 40, 32 }, { F.id_store, 72, 4096 },
                         { F.id_runtime_store, 4168, 4096 } }
        for _, f in ipairs(fields) do
            local t = text_at(v, f[2], f[3])
            if t == nil then return bad(tree, pinfo, "identity text without its NUL") end
            local shown = add_text(tree, f[1], v, f[2], #t)
            if f[1] == F.id_name then pinfo.cols.info:append(": " .. shown) end
        end
    end
end

-- ---- requests and their responses ---------------------------------------

-- On the first pass over a capture, each request waits by its client's
-- connection and token until its response (or unreachable) comes; then
-- both packets know each other and the time between them.
local waiting = {}  -- "conn:token" -> { frame = N, time = seconds }
local links = {}    -- frame number -> { response_in = N } or { response_to = N, time = seconds }

function ostrel.init()
    waiting = {}
    links = {}
end

local function link(pinfo, kind, is_response, conns, token)
    if not pinfo.visited then
        if kind == 4 then
            waiting[conns.from .. ":" .. token] = { frame = pinfo.number, time = pinfo.abs_ts }
        elseif (kind == 8 and is_response) or kind == 10 then
            local key = conns.to .. ":" .. token
            local req = waiting[key]
            if req ~= nil then
                waiting[key] = nil
                links[req.frame] = { response_in = pinfo.number }
                links[pinfo.number] = { response_to = req.frame, time = pinfo.abs_ts - req.time }
            end
        end
    end
    return links[pinfo.number]
end

local function add_link(tree, tvb, at, l)
    if l == nil then return end
    if l.response_in then tree:add(F.response_in, tvb(at + 12, 4), l.response_in):set_generated() end
    if l.response_to then
        tree:add(F.response_to, tvb(at + 12, 4), l.response_to):set_generated()
        local secs = math.floor(l.time)
        local t = NSTime.new(secs, math.floor((l.time - secs) * 1e9 + 0.5))
        tree:add(F.response_time, tvb(at + 12, 4), t):set_generated()
    end
end

-- ---- the copy ------------------------------------------------------------

local function side_text(comm, pid) return comm .. "[" .. pid .. "]" end

local function frame(tree, pinfo, tvb, at, conns)
    local left = tvb:len() - at
    if left < FRAME_HEAD then return bad(tree, pinfo, "frame header cut short") end
    local h = view(tvb, at, FRAME_HEAD)
    local ft = tree:add(F.frame, tvb(at, FRAME_HEAD))
    local kind = word(ft, h, F.kind, 0)
    local flags = word(ft, h, F.flags, 4)
    ft:add(F.response, tvb(at + 4, 4))
    ft:add(F.has_payload, tvb(at + 4, 4))
    local opcode = word(ft, h, F.opcode, 8)
    local token = word(ft, h, F.token, 12)
    ft:add(F.addr, tvb(at + 16, 8))
    local plen = word(ft, h, F.payload_len, 24)
    local value = word(ft, h, F.value, 28)
    local is_response = flags % 2 == 1
    local what = kind == 4 and "request" or kind == 10 and "unreachable" or kind == 3 and "registration"
        or kind == 8 and (is_response and "response" or "notification") or (kinds[kind] or tostring(kind))
    pinfo.cols.info:append((opcodes[opcode] or tostring(opcode)) .. " " .. what .. " token " .. token)
    if flags > 3 then bad(tree, pinfo, string.format("flags 0x%X", flags)) end
    add_link(ft, tvb, at, link(pinfo, kind, is_response, conns, token))
    if kind == 3 then
        ft:add(F.registered, tvb(at + 28, 4), value ~= 0)
        pinfo.cols.info:append(": " .. (value ~= 0 and "registered for " or "deregistered from ") .. opcode)
        return
    end
    if plen ~= left - FRAME_HEAD then
        return bad(tree, pinfo, "payload length " .. plen .. " for " .. (left - FRAME_HEAD) .. " bytes")
    end
    if kind == 10 then
        ft:add(F.errno, tvb(at + 28, 4), value)
        return
    end
    local has_payload = math.floor(flags / 2) % 2 == 1
    if not has_payload then
        if plen ~= 0 then bad(tree, pinfo, "payload without the payload flag") end
        if kind ~= 4 or controls[opcode] == nil then pinfo.cols.info:append(": no payload") end
        if kind == 4 and controls[opcode] and h.raw:byte(17) == 0xFE and h.raw:byte(18) == 0xC0 then
            control(tree, pinfo, view(tvb, at + FRAME_HEAD, 0), opcode, false, tvb(at + 8, 4))
        end
        return
    end
    local v = view(tvb, at + FRAME_HEAD, plen)
    local pt = tree:add(F.payload, tvb(at + FRAME_HEAD, plen))
    if controls[opcode] and (kind ~= 4 or (h.raw:byte(17) == 0xFE and h.raw:byte(18) == 0xC0)) then
        control(pt, pinfo, v, opcode, kind ~= 4, tvb(at + 8, 4))
    elseif kind == 4 then
        request(pt, pinfo, v, opcode)
    elseif kind == 8 and not is_response then
        if notify_types[opcode] == nil then return pt:add_proto_expert_info(unknown, "a notification of opcode " .. opcode) end
        pt:add(F.notify_type, tvb(at + 8, 4), notify_types[opcode])
        certinfo(pt, pinfo, v, "notification (type " .. notify_types[opcode] .. ")")
    elseif kind == 8 then
        reply(pt, pinfo, v, opcode)
    else
        pt:add_proto_expert_info(unknown, "a frame of kind " .. kind)
    end
end

local function dissect(tvb, pinfo, root)
    if tvb:len() < COPY_HEAD then return bad(root, pinfo, "copy head cut short (" .. tvb:len() .. " bytes)") end
    local c = view(tvb, 0, COPY_HEAD)
    local ht = root:add(F.head, tvb(0, COPY_HEAD))
    ht:add(F.time, tvb(0, 8))
    local what = word(ht, c, F.what, 8)
    word(ht, c, F.copy_flags, 12)
    ht:add(F.cut, tvb(12, 4))
    local from_pid, to_pid = u32(c, 20), u32(c, 28)
    word(ht, c, F.from_conn, 16)
    word(ht, c, F.from_pid, 20)
    local from_comm = add_text(ht, F.from_comm, c, 32, padded_len(c, 32, 16))
    word(ht, c, F.to_conn, 24)
    word(ht, c, F.to_pid, 28)
    local to_comm = add_text(ht, F.to_comm, c, 48, padded_len(c, 48, 16))
    pinfo.cols.src = side_text(from_comm, from_pid)
    pinfo.cols.dst = side_text(to_comm, to_pid)
    pinfo.cols.info = ""
    if what == 2 then
        local n = tvb:len() - COPY_HEAD
        local text = n > 0 and add_text(root, F.note, view(tvb, COPY_HEAD, n), 0, n) or ""
        pinfo.cols.info:append("note: " .. text)
        if text:sub(1, 6) == "fault " then root:add_proto_expert_info(fault, text) end
        return
    end
    if what ~= 1 then return bad(root, pinfo, "a copy of kind " .. what) end
    frame(root, pinfo, tvb, COPY_HEAD, { from = u32(c, 16), to = u32(c, 24) })
end

function ostrel.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "OSTREL"
    local root = tree:add(ostrel, tvb())
    local ok, err = pcall(dissect, tvb, pinfo, root)
    if not ok then bad(root, pinfo, "does not read: " .. tostring(err)) end
    return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, ostrel)
