-- POST /upload with the same 1 KiB body every time, so wrk builds the request once.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

wrk.method = "POST"
wrk.body = string.rep("A", 1024)
wrk.headers["Content-Type"] = "text/plain"
