-- Wireshark dissector for tamvex framed channels (Wireshark 3.6 and 4.x).
--
-- The tamvex-tools package and `cmake --install` put it where the system's
-- Wireshark loads global Lua plug-ins (`tshark -G folders`, "Global Lua
-- Plugins"); otherwise load it for one run with
--   tshark -X lua_script:/path/to/tamvex.lua ...
-- or copy it into the personal plug-in folder (~/.local/lib/wireshark/plugins).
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
--
-- Framed connections are found on any TCP port by their first frame.  The
-- ports of the `ports` preference (by default 7000, the port of the guide's
-- examples) are taken from the protocols Wireshark gives them (Gryphon on
-- 7000), which would otherwise come first: a connection on them that looks
-- like tamvex is tamvex, any other still goes to that protocol.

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
local e_cut = ProtoExpert.new("tamvex.frame.cut_short",
  "The stream ended inside a frame (the receiver never delivers it)", expert.group.MALFORMED, expert.severity.WARN)
tamvex.experts = { e_garbage, e_short, e_unknown, e_control_length, e_cut }
f.cut_announced = ProtoField.uint32("tamvex.cut.announced", "Announced frame size", base.DEC)
f.cut_received = ProtoField.uint32("tamvex.cut.received", "Bytes of it received", base.DEC)
f.cut_frame = ProtoField.framenum("tamvex.cut.begins_in", "Frame begins in")

local DEFAULT_PORTS = "7000"
tamvex.prefs.ports = Pref.range("TCP ports", DEFAULT_PORTS,
  "TCP ports taken for tamvex: a connection on them that looks like tamvex is decoded as tamvex " ..
  "before the protocol Wireshark has for the port, any other goes to that protocol (by default 7000, " ..
  "the port of the guide's examples; traffic on other ports is found by its frames)", 65535)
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

-- Per capture: the TCP connections taken for tamvex, each direction's frame
-- still waiting for its bytes, and the packets that end a stream inside a
-- frame.  Filled on the first pass, read on every later one.
local f_stream = Field.new("tcp.stream")
local f_fin = Field.new("tcp.flags.fin")
local f_reset = Field.new("tcp.flags.reset")
local claimed = {}
local waiting = {}
local cut_at = {}

function tamvex.init()
  claimed = {}
  waiting = {}
  cut_at = {}
end

local function stream_of(pinfo)
  local s = f_stream()
  if s == nil then return nil end
  return s.value
end

local function direction_of(stream, pinfo)
  return tostring(stream) .. " " .. tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
end

-- Notes, on the first pass, the frame of this direction that the segment
-- leaves unfinished (nil when it ends on a frame boundary).
local function note_waiting(pinfo, pending)
  if pinfo.visited then return end
  local stream = stream_of(pinfo)
  if stream == nil then return end
  waiting[direction_of(stream, pinfo)] = pending
end

-- Takes apart every frame of the segment; asks TCP for more bytes where a
-- frame goes on beyond it.
local function dissect_frames(tvb, pinfo, tree)
  local len = tvb:len()
  local offset = 0
  local summary = {}
  local pending = nil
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
      pending = { frame = pinfo.number, received = left }
      break
    end
    local size = frame_size(tvb, offset)
    if left < size then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size - left
      pending = { frame = pinfo.number, received = left, announced = size }
      break
    end
    add_frame(tvb, pinfo, tree, offset, size, summary)
    offset = offset + size
  end
  note_waiting(pinfo, pending)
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

local function looks_like_tamvex(tvb)
  local last = math.min(tvb:len() - HEADER_SIZE, HEURISTIC_WINDOW)
  for offset = 0, last do
    if plausible_header(tvb, offset) then return true end
  end
  return false
end

-- Takes the connection for tamvex: the rest of it, frames split anywhere
-- included, comes straight to this dissector.
local function claim(tvb, pinfo, tree)
  pinfo.conversation = tamvex
  local stream = stream_of(pinfo)
  if stream ~= nil then claimed[stream] = true end
  return dissect_frames(tvb, pinfo, tree)
end

-- The dissector each port of the preference had before tamvex took it.
local previous_owner = {}

local function previous_owner_of(pinfo)
  local owner = previous_owner[pinfo.match_uint]
  if owner ~= nil then return owner end
  local low, high = pinfo.src_port, pinfo.dst_port
  if high < low then low, high = high, low end
  return previous_owner[low] or previous_owner[high]
end

-- Reached as the connection's dissector (claimed), through a port of the
-- preference, or by Decode As.  On a port that belongs to another protocol
-- too, a connection that does not look like tamvex is left to it.
function tamvex.dissector(tvb, pinfo, tree)
  local stream = stream_of(pinfo)
  if stream ~= nil and claimed[stream] then return dissect_frames(tvb, pinfo, tree) end
  if not looks_like_tamvex(tvb) then
    local owner = previous_owner_of(pinfo)
    if owner ~= nil then
      -- One more layer of calls than TCP had in mind: the owner may still
      -- ask TCP for more bytes, as it could without tamvex in between.
      if pinfo.can_desegment > 0 then pinfo.can_desegment = pinfo.can_desegment + 1 end
      return owner:call(tvb, pinfo, tree)
    end
  end
  return claim(tvb, pinfo, tree)
end

local function heuristic(tvb, pinfo, tree)
  if not tamvex.prefs.heuristic then return false end
  if not looks_like_tamvex(tvb) then return false end
  claim(tvb, pinfo, tree)
  return true
end

tamvex:register_heuristic("tcp", heuristic)

-- A frame that never completes is shown where its stream ends: on the
-- sender's FIN, or on a reset from either side.  TCP hands segments without
-- payload to no dissector, so this looks at every packet after the others.
local tamvex_end = Proto("tamvex_end", "tamvex end of stream")

local function cut_frame(pinfo, stream, src, src_port)
  local key = tostring(stream) .. " " .. src .. ":" .. src_port
  local pending = waiting[key]
  waiting[key] = nil
  return pending
end

function tamvex_end.dissector(tvb, pinfo, tree)
  if not pinfo.visited then
    local fin, reset = f_fin(), f_reset()
    local ending = (fin ~= nil and fin.value) or (reset ~= nil and reset.value)
    local stream = stream_of(pinfo)
    if ending and stream ~= nil and claimed[stream] then
      local src, dst = tostring(pinfo.src), tostring(pinfo.dst)
      local found = {}
      found[#found + 1] = cut_frame(pinfo, stream, src, tostring(pinfo.src_port))
      if reset ~= nil and reset.value then
        found[#found + 1] = cut_frame(pinfo, stream, dst, tostring(pinfo.dst_port))
      end
      if #found > 0 then cut_at[pinfo.number] = found end
    end
  end
  local cuts = cut_at[pinfo.number]
  if cuts == nil then return end
  for _, cut in ipairs(cuts) do
    local item = tree:add(tamvex, tvb(0, 0))
    local text
    if cut.announced ~= nil then
      text = string.format("tamvex frame cut short: %d of its %d bytes came before the stream ended",
        cut.received, cut.announced)
      item:add(f.cut_announced, cut.announced):set_generated()
    else
      text = string.format("tamvex frame cut short: the stream ended %d bytes into a frame header", cut.received)
    end
    item:add(f.cut_received, cut.received):set_generated()
    item:add(f.cut_frame, cut.frame):set_generated()
    item:set_text(text)
    item:add_proto_expert_info(e_cut, text)
  end
  pinfo.cols.info:append(" [tamvex frame cut short]")
end

register_postdissector(tamvex_end)

-- Parses a range preference ("6666,7000-7010") into its ports.
local function ports_of(range)
  local ports = {}
  for part in string.gmatch(tostring(range or ""), "[^,%s]+") do
    local first, last = string.match(part, "^(%d+)-(%d+)$")
    if first == nil then first = string.match(part, "^(%d+)$"); last = first end
    if first ~= nil then
      for port = tonumber(first), math.min(tonumber(last), 65535) do ports[#ports + 1] = port end
    end
  end
  return ports
end

local registered_ports = {}
local function register_ports(range)
  local tcp_port = DissectorTable.get("tcp.port")
  local own = Dissector.get("tamvex")
  for _, port in ipairs(registered_ports) do
    tcp_port:remove(port, tamvex)
    if previous_owner[port] ~= nil then tcp_port:add(port, previous_owner[port]) end
  end
  registered_ports = {}
  previous_owner = {}
  for _, port in ipairs(ports_of(range)) do
    local owner = tcp_port:get_dissector(port)
    if owner ~= nil and tostring(owner) ~= tostring(own) then previous_owner[port] = owner end
    tcp_port:add(port, tamvex)
    registered_ports[#registered_ports + 1] = port
  end
end

register_ports(DEFAULT_PORTS)

function tamvex.prefs_changed()
  register_ports(tamvex.prefs.ports)
end
