-- wrk script of bench/soak: a random mix over every route, with the ids of
-- the demo boat (db/demo.sql). Every request here is answered 200 when the
-- database is up; any other status is written to the file named by
-- SOAK_JOURNAL as "<epoch seconds> <status> <start of the body>", so that the
-- soak can set each one against its outage windows.

local ARCHIVE_PRESENTE = os.getenv("SOAK_ARCHIVE") or "a1b2c3d4e5f6_261216_120000_0123456789abcdef.sql.gz.enc"
local ARCHIVE_ABSENTE = "ffffffffffff_000000_000000_ffffffffffffffff.sql.gz.enc"

local FAMILLES = {
    circuits = {1, 2, 3, 4, 5},
    capteurs = {6, 7, 8, 9},
    reservoirs = {10, 11},
    batteries = {12},
}
local NOMBRE = {circuits = 40, capteurs = 30, reservoirs = 6, batteries = 4}
local TYPES = {"circuits", "capteurs", "reservoirs", "batteries"}
local VARIABLES_CIRCUIT = {"consigne", "tension", "intensite", "frequence"}
local VARIABLES_BATTERIE = {"soc", "tension", "temperature", "courant_differentiel", "courant_charge",
                            "courant_decharge", "soh", "autonomie"}
local JSON = {["Content-Type"] = "application/json"}

local function un_de(liste)
    return liste[math.random(#liste)]
end

local function get(chemin)
    return wrk.format("GET", chemin)
end

-- Weights roughly as a screen polls: lists and history most, commands less.
local GENERATEURS = {
    {3, function() return get("/ping") end},
    {4, function() return get("/elements/familles?type=" .. un_de(TYPES)) end},
    {8, function()
        local type = un_de(TYPES)
        return get("/elements?type=" .. type .. "&famille=" .. un_de(FAMILLES[type]))
    end},
    {2, function()
        local corps
        if math.random(2) == 1 then
            corps = string.format('{"consigne": %d, "old_consigne": %d}', math.random(0, 100), math.random(0, 100))
        else
            corps = string.format('{"validation_cdes_events": %d}', math.random(0, 1))
        end
        return wrk.format("PATCH", "/elements/circuit/" .. math.random(NOMBRE.circuits), JSON, corps)
    end},
    {8, function()
        local type = un_de(TYPES)
        local chemin = string.format("/mesures?type=%s&id=%d&periode=%d", type, math.random(NOMBRE[type]),
                                     math.random(0, 3))
        if type == "circuits" then
            chemin = chemin .. "&variable=" .. un_de(VARIABLES_CIRCUIT)
        elseif type == "batteries" then
            chemin = chemin .. "&variable=" .. un_de(VARIABLES_BATTERIE)
        end
        return get(chemin)
    end},
    {3, function()
        return get(string.format("/energie?type=batteries&id=%d&periode=%d", math.random(NOMBRE.batteries),
                                 math.random(0, 3)))
    end},
    {3, function()
        local depuis = os.date("!%Y-%m-%d%%20%H:%M:%S", os.time() - math.random(0, 30 * 86400))
        return get("/alertes?depuis=" .. depuis)
    end},
    {1, function() return wrk.format("POST", "/archives/demande") end},
    {2, function() return get("/archives") end},
    {1, function() return get("/archives/" .. ARCHIVE_PRESENTE) end},
    {1, function() return wrk.format("DELETE", "/archives/" .. ARCHIVE_ABSENTE) end},
}

local tirage = {}
for _, g in ipairs(GENERATEURS) do
    for _ = 1, g[1] do
        tirage[#tirage + 1] = g[2]
    end
end

local fils = 0
function setup(thread)
    fils = fils + 1
    thread:set("numero_fil", fils)
end

local journal
function init(args)
    math.randomseed(os.time() * 100 + (numero_fil or 0))
    local chemin = os.getenv("SOAK_JOURNAL")
    if chemin then
        journal = io.open(chemin, "a")
    end
end

function request()
    return un_de(tirage)()
end

function response(status, headers, body)
    if status ~= 200 and journal then
        local debut = (body or ""):sub(1, 160):gsub("%s+", " ")
        journal:write(string.format("%d %d %s\n", os.time(), status, debut))
        journal:flush()
    end
end
