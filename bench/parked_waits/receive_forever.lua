-- Waits in a socket receive that never ends (the upstream holds requests it cannot parse).
local socket = require("socket")
return {
  handler = function(event)
    local connection = assert(socket.connect("127.0.0.1", event.port))
    assert(connection:send("HOLD\n"))
    return { line = connection:receive() }
  end,
}
