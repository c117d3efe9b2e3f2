// Signal K stream clients and the writer for bench/signalk, with Node's own
// WebSocket (node --experimental-websocket on Node 20).
//
//   node --experimental-websocket bench/signalk.mjs --url WS --clients N
//        --ecrivain sql|delta [--secondes S] [--chauffe S] [--chemin PATH] [--intervalle MS]
//   node --experimental-websocket bench/signalk.mjs --url WS --alimenter MODEL.json
//
// Measure: N clients on WS (".../signalk/v1/stream?subscribe=all"), one new
// connection every 5 ms. Once every client has received a delta carrying
// PATH (the current values sent on arrival), a writer changes PATH's value
// about every second (1.033 s apart, so that its writes fall at every phase
// of a server's period): "sql" updates the battery's Tension in MariaDB
// (root through MYSQL_UNIX_PORT, database tidewell), a write's time being
// the statement's return; "delta" sends the value as a delta on a stream
// connection of its own, a write's time being the send. After the warm-up it
// prints "debut", measures for S seconds, prints "fin", then one JSON line:
// statements per second on the database ("sql" only: MariaDB's Questions,
// the writer's own session left out), the latency from each write to each
// client's first delta carrying its value or a later one, what the clients
// received.
//
// --alimenter: sends every leaf of a full model (as GET /signalk/v1/api/
// gives it) as deltas about this server's own vessel, then exits once the
// server's model shows them.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
    options: {
        url: { type: 'string' },
        clients: { type: 'string', default: '1' },
        secondes: { type: 'string', default: '60' },
        chauffe: { type: 'string', default: '5' },
        // Milliseconds between two writes; 0: none (the database at rest).
        intervalle: { type: 'string', default: '1033' },
        ecrivain: { type: 'string', default: 'sql' },
        chemin: { type: 'string', default: 'electrical.batteries.1.voltage' },
        alimenter: { type: 'string' },
    },
});
const NOMBRE = Number(options.clients);
const SECONDES = Number(options.secondes);
const CHAUFFE = Number(options.chauffe);
const INTERVALLE = Number(options.intervalle);
const CHEMIN = options.chemin;

function sortir(code, texte) {
    if (texte)
        process.stderr.write(texte + '\n');
    process.exit(code);
}

function centile(valeurs, p) {
    if (!valeurs.length)
        return -1;
    const triees = [...valeurs].sort((a, b) => a - b);
    return triees[Math.min(triees.length - 1, Math.floor(p * triees.length))];
}

function ouvrir(url) {
    return new Promise((resoudre, rejeter) => {
        const socket = new WebSocket(url);
        socket.onopen = () => resoudre(socket);
        socket.onerror = (e) => rejeter(new Error('WebSocket ' + url + ': ' + (e.message ?? 'error')));
    });
}

// ------------------------------------------------------------ feeding a model
// Leaves of a vessel: an object with "value" is one, and so is a plain member
// ("name") below the vessel's root; meta, sources and timestamps are not.
function feuilles(noeud, prefixe, sortie) {
    for (const [cle, valeur] of Object.entries(noeud)) {
        if (['meta', '$source', 'timestamp', 'pgn', 'sentence', 'values'].includes(cle))
            continue;
        const chemin = prefixe ? prefixe + '.' + cle : cle;
        if (valeur !== null && typeof valeur === 'object' && !Array.isArray(valeur)) {
            if ('value' in valeur)
                sortie.push({ path: chemin, value: valeur.value });
            else
                feuilles(valeur, chemin, sortie);
        } else if (prefixe) {
            sortie.push({ path: chemin, value: valeur });
        }
    }
    return sortie;
}

async function alimenter(fichier) {
    const modele = JSON.parse(fs.readFileSync(fichier, 'utf8'));
    const soi = modele.self.replace(/^vessels\./, '');
    const valeurs = feuilles(modele.vessels[soi], '', []);
    const socket = await ouvrir(options.url.replace(/subscribe=\w+/, 'subscribe=none'));
    // No context: the receiving server's own vessel.
    for (let i = 0; i < valeurs.length; i += 50)
        socket.send(JSON.stringify({ updates: [{ values: valeurs.slice(i, i + 50) }] }));
    const api = options.url.replace(/^ws/, 'http').replace(/\/signalk\/v1\/stream.*/, '/signalk/v1/api/vessels/self/');
    const dernier = valeurs[valeurs.length - 1].path.replaceAll('.', '/');
    for (let essai = 0; essai < 100; ++essai) {
        const reponse = await fetch(api + dernier).catch(() => null);
        if (reponse?.ok) {
            socket.close();
            process.stdout.write(JSON.stringify({ valeurs: valeurs.length }) + '\n');
            return;
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    sortir(1, 'the model sent does not show at ' + api + dernier);
}

// ------------------------------------------------------------ writers
// Every write: its value in thousandths, its rank and when it was made, so
// that a delta carrying a later value still counts for the write it shows.
const ecrites = new Map();
let rang = -1;
let tension = 11 + (Date.now() % 500) / 1000;

class EcrivainSql {
    constructor() {
        this.processus = spawn('mariadb', ['--no-defaults', '-uroot', '-N', '-B', '--unbuffered', 'tidewell'],
                               { stdio: ['pipe', 'pipe', 'inherit'] });
        this.attentes = [];
        let reste = '';
        this.processus.stdout.setEncoding('utf8');
        this.processus.stdout.on('data', (morceau) => {
            reste += morceau;
            let fin;
            while ((fin = reste.indexOf('\n')) >= 0) {
                const ligne = reste.slice(0, fin);
                reste = reste.slice(fin + 1);
                this.attentes.shift()?.(ligne.split('\t'));
            }
        });
        this.processus.on('exit', (code) => {
            if (!this.fini)
                sortir(1, 'mariadb client stopped (' + code + ')');
        });
    }

    // One statement that prints one line; resolves with its fields.
    ligne(sql) {
        return new Promise((resoudre) => {
            this.attentes.push(resoudre);
            this.processus.stdin.write(sql + '\n');
        });
    }

    async preparer() {
        this.avant = Number((await this.ligne("SELECT Tension FROM TB_Batteries WHERE Cle_primaire = 1;"))[0]);
    }

    // The UPDATE's return is seen through the SELECT that follows it on the
    // same session.
    async ecrire(valeur) {
        await this.ligne(`UPDATE TB_Batteries SET Tension = ${valeur} WHERE Cle_primaire = 1; SELECT 1;`);
    }

    // Both counters in one statement: the global one less this session's is
    // what everybody else, the service, ran in between.
    async questions() {
        const [globales, session] = await this.ligne(
            "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'QUESTIONS'),"
            + " (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'QUESTIONS');");
        return Number(globales) - Number(session);
    }

    async fermer() {
        await this.ligne(`UPDATE TB_Batteries SET Tension = ${this.avant} WHERE Cle_primaire = 1; SELECT 1;`);
        this.fini = true;
        this.processus.stdin.end();
    }
}

class EcrivainDelta {
    async preparer() {
        this.socket = await ouvrir(options.url.replace(/subscribe=\w+/, 'subscribe=none'));
    }

    async ecrire(valeur) {
        this.socket.send(JSON.stringify({ updates: [{ values: [{ path: CHEMIN, value: valeur }] }] }));
    }

    async questions() {
        return null;
    }

    async fermer() {
        this.socket.close();
    }
}

// ------------------------------------------------------------ clients
const mesure = { active: false, latences: [], messages: 0, octets: 0, erreurs: 0 };

class Client {
    constructor(url) {
        this.pret = false;
        this.vue = -1;
        this.socket = new WebSocket(url);
        this.socket.onmessage = (evenement) => this.recevoir(evenement.data);
        this.socket.onclose = () => {
            if (mesure.active)
                ++mesure.erreurs;
        };
        this.socket.onerror = () => {};
    }

    recevoir(texte) {
        const maintenant = performance.now();
        if (mesure.active) {
            ++mesure.messages;
            mesure.octets += texte.length;
        }
        const message = JSON.parse(texte);
        for (const miseAJour of message.updates ?? []) {
            for (const valeur of miseAJour.values ?? []) {
                if (valeur.path !== CHEMIN)
                    continue;
                this.pret = true;
                const ecrite = typeof valeur.value === 'number' ? ecrites.get(Math.round(valeur.value * 1000)) : undefined;
                if (ecrite && ecrite.rang > this.vue) {
                    this.vue = ecrite.rang;
                    if (ecrite.mesuree)
                        mesure.latences.push(maintenant - ecrite.quand);
                }
            }
        }
    }
}

async function mesurer() {
    const ecrivain = options.ecrivain === 'sql' ? new EcrivainSql() : new EcrivainDelta();
    await ecrivain.preparer();
    const clients = [];
    await new Promise((resoudre) => {
        const arrivees = setInterval(() => {
            clients.push(new Client(options.url));
            if (clients.length === NOMBRE) {
                clearInterval(arrivees);
                resoudre();
            }
        }, 5);
    });
    const limite = performance.now() + 120000;
    while (!clients.every((c) => c.pret)) {
        if (performance.now() > limite)
            sortir(1, `clients not served within 120 s (${clients.filter((c) => c.pret).length}/${NOMBRE})`);
        await new Promise((r) => setTimeout(r, 50));
    }

    let ecritures = 0;
    let enMesure = false;
    let enCours = Promise.resolve();
    const ecrire = async () => {
        tension = Math.round((tension + 0.001) * 1000) / 1000;
        const valeur = tension;
        const cle = Math.round(valeur * 1000);
        const quand = performance.now();
        // The delta writer's time is its send; the SQL writer's the statement's return.
        if (options.ecrivain !== 'sql')
            ecrites.set(cle, { rang: ++rang, quand, mesuree: enMesure });
        await ecrivain.ecrire(valeur);
        if (options.ecrivain === 'sql')
            ecrites.set(cle, { rang: ++rang, quand: performance.now(), mesuree: enMesure });
        if (enMesure)
            ++ecritures;
    };
    const minuterie = INTERVALLE > 0 ? setInterval(() => { enCours = enCours.then(ecrire); }, INTERVALLE) : null;

    await new Promise((r) => setTimeout(r, CHAUFFE * 1000));
    await enCours;
    const questionsAvant = await ecrivain.questions();
    const debut = performance.now();
    mesure.active = true;
    enMesure = true;
    process.stdout.write('debut\n');
    await new Promise((r) => setTimeout(r, SECONDES * 1000));
    enMesure = false;
    await enCours;
    const questionsApres = await ecrivain.questions();
    const duree = (performance.now() - debut) / 1000;
    mesure.active = false;
    process.stdout.write('fin\n');
    // Deltas still on their way for the last writes.
    await new Promise((r) => setTimeout(r, 1500));
    if (minuterie)
        clearInterval(minuterie);
    await enCours;
    await ecrivain.fermer();
    for (const client of clients)
        client.socket.close();
    process.stdout.write(JSON.stringify({
        clients: NOMBRE,
        secondes: duree,
        instructions_par_s: questionsAvant === null ? null : (questionsApres - questionsAvant) / duree,
        ecritures,
        latences: mesure.latences.length,
        latence_p50_ms: centile(mesure.latences, 0.5),
        latence_p99_ms: centile(mesure.latences, 0.99),
        latence_max_ms: centile(mesure.latences, 1),
        messages: mesure.messages,
        octets: mesure.octets,
        erreurs: mesure.erreurs,
    }) + '\n');
    process.exit(0);
}

if (!options.url)
    sortir(2, 'usage: signalk.mjs --url WS (--clients N --ecrivain sql|delta | --alimenter MODEL.json)');
if (typeof WebSocket === 'undefined')
    sortir(2, 'no WebSocket in this Node: run it with --experimental-websocket');
if (options.alimenter)
    await alimenter(options.alimenter);
else
    await mesurer();
