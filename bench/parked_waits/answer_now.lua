-- Answers at once: the caller's own cost, beside the calls that wait.
return {
  handler = function()
    return {}
  end,
}
