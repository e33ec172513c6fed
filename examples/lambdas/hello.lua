-- Greets whoever the event names and says whether event data came with it; the print line
-- reaches the service's log only under LAMBDA_PRINT=1.
-- Call: varnok-lambda-call hello '{"name":"Ada"}'
return {
  handler = function(event, context)
    local name = event.name or "world"
    print("greeting " .. name)
    return { greeting = "Hello, " .. name .. "!", had_data = event.data ~= nil }
  end,
}
