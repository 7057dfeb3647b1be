-- GET /download/<id> over a list of drop IDs. korvel burns what it serves, so each ID is asked
-- for once; with "cycle" the list goes round and round (for a static server, which serves the
-- same file whatever the ID). Each wrk thread takes every THREADS-th ID.
-- Arguments after "--": IDS_FILE THREADS [cycle]
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "report.lua")

local threadsSetUp = 0
function setup(thread)
  thread:set("index", threadsSetUp)
  threadsSetUp = threadsSetUp + 1
end

local ids = {}
local at = 0
local cycle = false

function init(args)
  local threads = tonumber(args[2])
  cycle = args[3] == "cycle"
  local n = 0
  for line in io.lines(args[1]) do
    if n % threads == index then
      ids[#ids + 1] = line
    end
    n = n + 1
  end
end

function request()
  at = at + 1
  if at > #ids then
    if not cycle then
      -- Out of drops: a request that can only fail, and is counted as such.
      return wrk.format("GET", "/download/00000000-0000-4000-8000-000000000000")
    end
    at = 1
  end
  return wrk.format("GET", "/download/" .. ids[at])
end
