-- Wireshark dissector for tamvex framed channels (Wireshark 3.6 and 4.x).
--
-- Load it for one run with
--   tshark -X lua_script:/path/to/tamvex.lua ...
-- or copy it into the personal plugin folder (~/.local/lib/wireshark/plugins)
-- or the global one (share/wireshark/plugins under the install prefix).
--
-- Every frame starts with a 6-byte header: the marker 0x24 0x25 ("$%"), a
-- type byte, a reserved byte and a little-endian 16-bit length of the whole
-- frame.  Type 0 is a data frame of `length` bytes; every other type is a
-- control packet of exactly 48 bytes, whatever its length field says.  A
-- receiver drops bytes in front of a marker one at a time and drops the
-- 6-byte header of a data frame whose length is below 6; the dissector
-- takes the stream apart the same way, so what it shows is what a receiver
-- of the library delivers.  Raw channels carry no framing and are not
-- recognised.

local HEADER_SIZE = 6
local CONTROL_SIZE = 48
local NAME_OFFSET = 8
local NAME_SIZE = 18
local MARKER0, MARKER1 = 0x24, 0x25
local FRAME_DATA = 0

local type_names = {
  [0] = "data",
  [2] = "ping",
  [3] = "hello",
  [4] = "hello-ack",
  [5] = "pong",
}

local tamvex = Proto("tamvex", "tamvex framed channel")

local f = tamvex.fields
f.marker = ProtoField.bytes("tamvex.marker", "Marker")
f.type = ProtoField.uint8("tamvex.type", "Type", base.DEC, type_names)
f.reserved = ProtoField.uint8("tamvex.reserved", "Reserved", base.HEX)
f.length = ProtoField.uint16("tamvex.length", "Length", base.DEC)
f.type_word = ProtoField.uint16("tamvex.type_word", "Type word", base.DEC)
f.name = ProtoField.string("tamvex.name", "Name")
f.unused = ProtoField.bytes("tamvex.unused", "Unused bytes")
f.payload_len = ProtoField.uint32("tamvex.payload_len", "Payload length", base.DEC)
f.payload = ProtoField.bytes("tamvex.payload", "Payload")
f.garbage = ProtoField.bytes("tamvex.garbage", "Garbage")

local e_garbage = ProtoExpert.new("tamvex.garbage.before_marker",
  "Bytes in front of a marker (dropped by the receiver)", expert.group.MALFORMED, expert.severity.WARN)
local e_short = ProtoExpert.new("tamvex.data.short_length",
  "Data frame length below 6 (the receiver drops its 6 header bytes)", expert.group.MALFORMED, expert.severity.WARN)
local e_unknown = ProtoExpert.new("tamvex.type.unknown",
  "Unknown frame type (consumed as a 48-byte control packet and ignored)", expert.group.MALFORMED, expert.severity.WARN)
local e_control_length = ProtoExpert.new("tamvex.control.bad_length",
  "Control packet length field is not 48 (48 bytes are consumed anyway)", expert.group.MALFORMED, expert.severity.WARN)
tamvex.experts = { e_garbage, e_short, e_unknown, e_control_length }

tamvex.prefs.ports = Pref.range("TCP ports", "",
  "TCP ports always decoded as tamvex (traffic on other ports is found by its frames)", 65535)
tamvex.prefs.heuristic = Pref.bool("Find tamvex on any TCP port", true,
  "Recognise framed tamvex traffic by its marker, type and length on every TCP port")

-- Where the next marker starts at or after `from`, or nil.  A lone first
-- marker byte at the very end counts: its second byte may be in the next
-- segment.
local function find_marker(tvb, from)
  local len = tvb:len()
  for i = from, len - 1 do
    if tvb(i, 1):uint() == MARKER0 then
      if i == len - 1 or tvb(i + 1, 1):uint() == MARKER1 then return i end
    end
  end
  return nil
end

-- The bytes a receiver consumes for the frame whose header is at `offset`.
local function frame_size(tvb, offset)
  if tvb(offset + 2, 1):uint() ~= FRAME_DATA then return CONTROL_SIZE end
  local length = tvb(offset + 4, 2):le_uint()
  if length < HEADER_SIZE then return HEADER_SIZE end
  return length
end

-- The name field up to its first NUL, as text.
local function name_text(tvb, offset)
  local n = 0
  while n < NAME_SIZE and tvb(offset + NAME_OFFSET + n, 1):uint() ~= 0 do n = n + 1 end
  if n == 0 then return "" end
  return tvb(offset + NAME_OFFSET, n):string()
end

local function add_frame(tvb, pinfo, tree, offset, size, summary)
  local ftype = tvb(offset + 2, 1):uint()
  local length = tvb(offset + 4, 2):le_uint()
  local label = type_names[ftype] or "unknown"
  local item = tree:add(tamvex, tvb(offset, size))
  item:add(f.marker, tvb(offset, 2))
  local type_item = item:add(f.type, tvb(offset + 2, 1))
  item:add(f.reserved, tvb(offset + 3, 1))
  local length_item = item:add_le(f.length, tvb(offset + 4, 2))
  if ftype == FRAME_DATA then
    local payload_len = 0
    if length < HEADER_SIZE then
      length_item:add_proto_expert_info(e_short)
    else
      payload_len = length - HEADER_SIZE
    end
    local pl = item:add(f.payload_len, tvb(offset + 4, 2), payload_len)
    pl:set_generated()
    if payload_len > 0 then item:add(f.payload, tvb(offset + HEADER_SIZE, payload_len)) end
    item:set_text(string.format("tamvex data, %d bytes", payload_len))
    summary[#summary + 1] = string.format("data %d", payload_len)
  else
    local name = name_text(tvb, offset)
    if type_names[ftype] == nil then type_item:add_proto_expert_info(e_unknown) end
    if length ~= CONTROL_SIZE then length_item:add_proto_expert_info(e_control_length) end
    item:add_le(f.type_word, tvb(offset + 6, 2))
    item:add(f.name, tvb(offset + NAME_OFFSET, NAME_SIZE), name)
    item:add(f.unused, tvb(offset + NAME_OFFSET + NAME_SIZE, CONTROL_SIZE - NAME_OFFSET - NAME_SIZE))
    if type_names[ftype] == nil then label = string.format("unknown (%d)", ftype) end
    item:set_text(string.format("tamvex %s, name \"%s\"", label, name))
    summary[#summary + 1] = string.format("%s %s", label, name)
  end
end

local function add_garbage(tvb, tree, offset, count, summary)
  local item = tree:add(tamvex, tvb(offset, count))
  item:set_text(string.format("tamvex garbage, %d bytes", count))
  local g = item:add(f.garbage, tvb(offset, count))
  g:add_proto_expert_info(e_garbage)
  summary[#summary + 1] = string.format("garbage %d", count)
end

-- Takes apart every frame of the segment; asks TCP for more bytes where a
-- frame goes on beyond it.
function tamvex.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  local offset = 0
  local summary = {}
  while offset < len do
    local at = find_marker(tvb, offset)
    if at == nil then
      add_garbage(tvb, tree, offset, len - offset, summary)
      offset = len
      break
    end
    if at > offset then
      add_garbage(tvb, tree, offset, at - offset, summary)
      offset = at
    end
    local left = len - offset
    if left < HEADER_SIZE then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local size = frame_size(tvb, offset)
    if left < size then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size - left
      break
    end
    add_frame(tvb, pinfo, tree, offset, size, summary)
    offset = offset + size
  end
  if #summary > 0 then
    pinfo.cols.protocol = "TAMVEX"
    pinfo.cols.info = table.concat(summary, ", ")
  end
  return len
end

-- The longest data frame a sender of the library writes (a body below
-- 32000 bytes); receivers take up to 65535.
local MAX_SENT_LENGTH = HEADER_SIZE + 31999

-- A frame header that a sender of the library could have written: a data
-- frame of a length it sends, or a control packet of a known type with its
-- length 48 and its type word.
local function plausible_header(tvb, offset)
  if tvb:len() - offset < HEADER_SIZE then return false end
  if tvb(offset, 1):uint() ~= MARKER0 or tvb(offset + 1, 1):uint() ~= MARKER1 then return false end
  local ftype = tvb(offset + 2, 1):uint()
  local length = tvb(offset + 4, 2):le_uint()
  if ftype == FRAME_DATA then return length >= HEADER_SIZE and length <= MAX_SENT_LENGTH end
  if type_names[ftype] == nil or length ~= CONTROL_SIZE then return false end
  if tvb:len() - offset < HEADER_SIZE + 2 then return true end
  return tvb(offset + 6, 2):le_uint() == ftype
end

-- How far into a segment the heuristic looks for a first frame, so that a
-- stream that starts with a few stray bytes is still recognised.
local HEURISTIC_WINDOW = 64

local function heuristic(tvb, pinfo, tree)
  if not tamvex.prefs.heuristic then return false end
  local last = math.min(tvb:len() - HEADER_SIZE, HEURISTIC_WINDOW)
  for offset = 0, last do
    if plausible_header(tvb, offset) then
      -- The rest of the connection, frames split anywhere included, comes
      -- straight to this dissector.
      pinfo.conversation = tamvex
      tamvex.dissector(tvb, pinfo, tree)
      return true
    end
  end
  return false
end

tamvex:register_heuristic("tcp", heuristic)

local registered_ports = nil
function tamvex.prefs_changed()
  local tcp_port = DissectorTable.get("tcp.port")
  if registered_ports ~= nil then tcp_port:remove(registered_ports, tamvex) end
  registered_ports = nil
  if tamvex.prefs.ports ~= nil and tostring(tamvex.prefs.ports) ~= "" then
    registered_ports = tamvex.prefs.ports
    tcp_port:add(registered_ports, tamvex)
  end
end
