-- POST multipart/form-data with one part named "image" holding the bytes of
-- the file given after "--"; counts HTTP statuses and the JSON "status" of
-- each answer.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

codes = {}
jsons = {}

function init(args)
   local file = assert(io.open(args[1], "rb"))
   local data = file:read("*a")
   file:close()
   local boundary = "----wrkbench5f0c2a9e1d"
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
   wrk.body = "--" .. boundary .. "\r\n" ..
      'Content-Disposition: form-data; name="image"; filename="image.bin"\r\n' ..
      "Content-Type: application/octet-stream\r\n\r\n" ..
      data .. "\r\n--" .. boundary .. "--\r\n"
end

function response(status, headers, body)
   codes[status] = (codes[status] or 0) + 1
   local json = body and body:match('^{"status":(%-?%d+)') or "none"
   jsons[json] = (jsons[json] or 0) + 1
end
