// The live feed: one WebSocket for the whole page on "../flux", shared by the
// views. A view draws from its GET answer, then subscribes to its subjects
// and applies what arrives:
//   {type: 'instantane', donnees}      the subject's whole GET answer again
//   {type: 'changement', cle, liste}   the objects of array `cle` that changed
//   {type: 'panne', message}           the database is unreachable
//   {type: 'erreur', message}          the service refused the subscription
// With a token, the first message sends it ("jeton"): a browser cannot set
// the upgrade's Authorization header, and a token never goes in the URL.
// A gap in the messages' "seq" means something was lost: the connection
// starts again, and every subject comes back as an instantane.

import { jeton } from './api.js';

// Array keys of the GET answers that a "changement" carries.
const CLES_TABLEAU = ['familles', 'elements', 'evenements'];
const ATTENTE_MIN_MS = 1000;
const ATTENTE_MAX_MS = 30000;

const abonnes = new Map();     // sujet -> Set of callbacks
const derniers = new Map();    // sujet -> last known GET answer, kept up to date
const demandes = new Map();    // request id -> subjects it named
let socket = null;
let seqAttendu = null;
let idSuivant = 1;
let attente = ATTENTE_MIN_MS;
let minuterie = null;
let etat = { code: 'hors-ligne', detail: '' };
const observateursEtat = new Set();
// When the last values came (ms since the epoch), for the stale-data notice.
let derniereReception = null;

// Calls `rappel(code, detail)` now and at each change of the connection's
// state: 'connexion', 'en-direct', 'hors-ligne' or 'panne'.
export function suivre_etat(rappel) {
    observateursEtat.add(rappel);
    rappel(etat.code, etat.detail);
    return () => observateursEtat.delete(rappel);
}

export function etat_flux() {
    return etat.code;
}

export function derniere_reception() {
    return derniereReception;
}

function changer_etat(code, detail = '') {
    if (etat.code === code && etat.detail === detail) return;
    etat = { code, detail };
    for (const rappel of observateursEtat) rappel(code, detail);
}

// Subscribes `rappel` to `sujet`; gives the function that unsubscribes it.
// A subject another view already follows is answered at once from what the
// page knows of it.
export function abonner(sujet, rappel) {
    let ensemble = abonnes.get(sujet);
    if (!ensemble) {
        ensemble = new Set();
        abonnes.set(sujet, ensemble);
        if (socket?.readyState === WebSocket.OPEN) demander('abonner', [sujet]);
    } else if (derniers.has(sujet)) {
        queueMicrotask(() => rappel({ type: 'instantane', donnees: derniers.get(sujet) }));
    }
    ensemble.add(rappel);
    ouvrir();
    return () => {
        const courant = abonnes.get(sujet);
        if (!courant?.delete(rappel) || courant.size > 0) return;
        abonnes.delete(sujet);
        derniers.delete(sujet);
        if (socket?.readyState === WebSocket.OPEN) demander('desabonner', [sujet]);
    };
}

function demander(type, sujets) {
    const id = idSuivant++;
    if (type === 'abonner') {
        demandes.set(id, sujets);
        // Only a refusal needs the subjects back; it comes at once or never.
        if (demandes.size > 64) demandes.delete(demandes.keys().next().value);
    }
    socket.send(JSON.stringify({ id, type, sujets }));
}

function ouvrir() {
    if (socket || minuterie || abonnes.size === 0) return;
    const adresse = new URL('../flux', location.href);
    adresse.protocol = adresse.protocol === 'https:' ? 'wss:' : 'ws:';
    changer_etat('connexion');
    const s = new WebSocket(adresse);
    socket = s;
    seqAttendu = null;
    s.addEventListener('open', () => {
        if (socket !== s) return;
        const valeur = jeton();
        if (valeur) s.send(JSON.stringify({ id: idSuivant++, type: 'jeton', jeton: valeur }));
        if (abonnes.size > 0) demander('abonner', [...abonnes.keys()]);
        changer_etat('en-direct');
    });
    s.addEventListener('message', (evenement) => {
        if (socket === s) recevoir(evenement.data);
    });
    s.addEventListener('close', () => {
        if (socket !== s) return;
        socket = null;
        changer_etat('hors-ligne');
        planifier();
    });
}

// Opens again after a wait that doubles at each failure.
function planifier() {
    if (minuterie || abonnes.size === 0) return;
    minuterie = setTimeout(() => {
        minuterie = null;
        ouvrir();
    }, attente);
    attente = Math.min(attente * 2, ATTENTE_MAX_MS);
}

// Drops the connection and opens a new one at once: every subject comes
// back whole.
function recommencer() {
    const ancien = socket;
    socket = null;
    clearTimeout(minuterie);
    minuterie = null;
    attente = ATTENTE_MIN_MS;
    ancien?.close();
    ouvrir();
}

// A new token: the feed must use it.
window.addEventListener('tidewell:jeton', recommencer);

function diffuser(sujet, message) {
    for (const rappel of abonnes.get(sujet) ?? []) rappel(message);
}

function recevoir(texte) {
    let message;
    try {
        message = JSON.parse(texte);
    } catch {
        return;
    }
    if (typeof message.seq === 'number') {
        if (seqAttendu !== null && message.seq !== seqAttendu) {
            recommencer();
            return;
        }
        seqAttendu = message.seq + 1;
    }
    switch (message.type) {
    case 'instantane':
        derniereReception = Date.now();
        attente = ATTENTE_MIN_MS;
        changer_etat('en-direct');
        if (!abonnes.has(message.sujet)) return;
        derniers.set(message.sujet, message.donnees);
        diffuser(message.sujet, { type: 'instantane', donnees: message.donnees });
        break;
    case 'changement': {
        derniereReception = Date.now();
        const cle = CLES_TABLEAU.find((k) => Array.isArray(message[k]));
        if (!cle || !abonnes.has(message.sujet)) return;
        const dernier = derniers.get(message.sujet);
        if (dernier && Array.isArray(dernier[cle])) dernier[cle] = appliquer(dernier[cle], cle, message[cle]);
        diffuser(message.sujet, { type: 'changement', cle, liste: message[cle] });
        break;
    }
    case 'panne':
        changer_etat('panne', message.message ?? '');
        for (const sujet of abonnes.keys()) diffuser(sujet, { type: 'panne', message: message.message ?? '' });
        break;
    case 'erreur': {
        for (const sujet of demandes.get(message.id) ?? []) diffuser(sujet, { type: 'erreur', message: message.message ?? '' });
        demandes.delete(message.id);
        break;
    }
    default:
        break;
    }
}

// `liste` with the changed objects of a "changement" in place (by "id");
// new alarm occurrences are appended.
export function appliquer(liste, cle, changes) {
    if (cle === 'evenements') return [...liste, ...changes];
    const parId = new Map(changes.map((objet) => [objet.id, objet]));
    return liste.map((objet) => parId.get(objet.id) ?? objet);
}
