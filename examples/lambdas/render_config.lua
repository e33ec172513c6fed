-- Helm-style rendering: renders a configuration file from the template and values in the
-- event, stores it in the Store (once per name and contents) and answers with the stored
-- file's id, filename and size.
-- Call: varnok-lambda-call render_config '{"filename":"web.yaml","template":"name: {{ .name | quote }}\nreplicas: {{ .replicas }}\n","values":{"name":"web","replicas":3}}'
--
-- The values table is the template's dot: `.name` reads values.name. Numbers with no
-- fraction render as integers (3, not 3.0); a JSON array in the values becomes a map keyed
-- "1", "2", ... (so `range` works on it); a JSON null cannot be a value.
local default_template = [[
name: {{ .name | default "app" | quote }}
replicas: {{ .replicas | default 1 }}
]]

return {
  handler = function(event, context)
    local file = context:generateFileFromHelmTemplate(
      event.template or default_template, event.values or {}, event.filename or "config.yaml")
    return { id = file.id, filename = file.filename, size = file.size }
  end,
}
