-- LuaSocket: fetches the http:// URL given in the event and returns the status and body size.
-- https is not available: LuaSocket has no TLS here, so such URLs are refused up front.
-- Call: varnok-lambda-call http_get '{"url":"http://127.0.0.1:3002/"}'
local http = require("socket.http")
local ltn12 = require("ltn12")

return {
  handler = function(event, context)
    local url = event.url
    if type(url) ~= "string" or not url:lower():match("^http://") then
      return { error = "expected an http:// URL in \"url\" (https is not available)" }
    end
    local chunks = {}
    local ok, code, headers = http.request({
      url = url,
      sink = ltn12.sink.table(chunks),
    })
    if not ok then
      return { error = tostring(code) }
    end
    local body = table.concat(chunks)
    return { status = code, bytes = #body, content_type = headers and headers["content-type"] }
  end,
}
