-- Stores the event's text as a named file. Storing the same name and text again uploads
-- nothing: the Store's record of the first file comes back.
-- Call: varnok-lambda-call store_text '{"filename":"notes.txt","text":"hello\n"}'
return {
  handler = function(event, context)
    local file = context:generateFileFromContents(event.filename or "notes.txt", event.text or "")
    return { id = file.id, filename = file.filename, size = file.size }
  end,
}
