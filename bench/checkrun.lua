-- POST with an empty body (Content-Length: 0); the path is the URL's.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

wrk.method = "POST"
wrk.body = ""
