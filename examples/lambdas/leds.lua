-- periphery: reads (and optionally sets) an LED under /sys/class/leds.
-- Call: varnok-lambda-call leds '{"name":"input0::capslock","on":true}'
local LED = require("periphery").LED

return {
  handler = function(event, context)
    local ok, led = pcall(LED, event.name or "")
    if not ok then
      return { error = tostring(led) }
    end
    if event.on ~= nil then
      led:write(event.on)
    end
    local state = { name = led.name, lit = led:read(), max_brightness = led.max_brightness }
    led:close()
    return state
  end,
}
