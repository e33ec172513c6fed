-- Starts a long command in the background, then waits for a command that never ends; both
-- carry the event's marker in their environment.
return {
  handler = function(event)
    local marked = "env VARNOK_BENCH_MARK=" .. event.marker .. " sleep 120"
    os.execute(marked .. " &")
    return { status = os.execute(marked) }
  end,
}
