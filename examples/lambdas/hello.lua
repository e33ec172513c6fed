-- Greets whoever the event names and echoes the event data length.
-- Call: varnok-lambda-call hello '{"name":"Ada"}'
return {
  handler = function(event, context)
    local name = event.name or "world"
    print("greeting " .. name)
    return { greeting = "Hello, " .. name .. "!", had_data = event.data ~= nil }
  end,
}
