-- Waits for a child process: runs `sleep 1` and returns its wait status.
return {
  handler = function()
    return { status = os.execute("sleep 1") }
  end,
}
