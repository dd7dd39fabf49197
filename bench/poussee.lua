-- wrk: POST /etat with a realistic state of about 4 KiB.
local f = io.open(os.getenv("ETAT_BANC") or "bench/etat-4k.json", "r")
local corps = f:read("*a")
f:close()
wrk.method = "POST"
wrk.body = corps
wrk.headers["Content-Type"] = "application/json"
