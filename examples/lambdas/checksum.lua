-- JSON and CRC-16: checksums every string of the event's "frames" list.
-- Call: varnok-lambda-call checksum '{"frames":["123456789","hello"]}'
local json = require("json")
local crc16 = require("crc16")

return {
  handler = function(event, context)
    local sums = {}
    for index, frame in ipairs(event.frames or {}) do
      sums[index] = { frame = frame, crc16 = crc16.compute(frame) }
    end
    return { checksums = sums, event_as_json = json.encode({ frames = event.frames or {} }) }
  end,
}
