// Requests to the service's routes, with the access token when there is one.
// A 401 opens the token prompt once for every request waiting on it; the
// requests go again with the token given, or fail if the reader cancels.

const CLE_JETON = 'tidewell.jeton';

export class ErreurApi extends Error {
    constructor(statut, message) {
        super(message);
        this.statut = statut;
    }
}

// The token given in this page: kept too when the browser refuses storage.
let jetonMemoire = null;

// The token in force: the one given in this page, else the stored one.
export function jeton() {
    if (jetonMemoire !== null) return jetonMemoire;
    try {
        return localStorage.getItem(CLE_JETON) ?? '';
    } catch {
        return '';
    }
}

function changer_jeton(nouveau) {
    try {
        if (nouveau) localStorage.setItem(CLE_JETON, nouveau);
        else localStorage.removeItem(CLE_JETON);
    } catch { /* storage refused: the token lasts as long as the page */ }
    jetonMemoire = nouveau;
    // The live feed opens again with it.
    window.dispatchEvent(new CustomEvent('tidewell:jeton'));
}

// ---------------------------------------------------------------- prompt

let invitation = null;

// Opens the token dialog (once, whoever asks); resolves to true when a token
// was saved, false when the reader cancelled.
export function demander_jeton(raison) {
    if (invitation) return invitation;
    const dialogue = document.getElementById('dialogue-jeton');
    const formulaire = document.getElementById('formulaire-jeton');
    const champ = document.getElementById('champ-jeton');
    document.getElementById('raison-jeton').textContent = raison;
    champ.value = '';
    invitation = new Promise((resoudre) => {
        const finir = (resultat) => {
            formulaire.removeEventListener('submit', soumettre);
            document.getElementById('annuler-jeton').removeEventListener('click', annuler);
            document.getElementById('oublier-jeton').removeEventListener('click', oublier);
            dialogue.removeEventListener('cancel', annuler);
            if (dialogue.open) dialogue.close();
            invitation = null;
            resoudre(resultat);
        };
        const soumettre = (evenement) => {
            evenement.preventDefault();
            const valeur = champ.value.trim();
            if (!valeur) return;
            changer_jeton(valeur);
            finir(true);
        };
        const annuler = (evenement) => {
            evenement?.preventDefault();
            finir(false);
        };
        const oublier = () => {
            changer_jeton('');
            finir(false);
        };
        formulaire.addEventListener('submit', soumettre);
        document.getElementById('annuler-jeton').addEventListener('click', annuler);
        document.getElementById('oublier-jeton').addEventListener('click', oublier);
        dialogue.addEventListener('cancel', annuler);
        dialogue.showModal();
        champ.focus();
    });
    return invitation;
}

// ---------------------------------------------------------------- requests

function entetes(supplementaires = {}) {
    const valeur = jeton();
    return valeur ? { ...supplementaires, Authorization: `Bearer ${valeur}` } : supplementaires;
}

// The error an answer carries: its JSON "message" when it has one.
async function erreur_de(reponse) {
    let message = reponse.statusText || 'réponse inattendue';
    try {
        const texte = await reponse.text();
        const corps = JSON.parse(texte);
        if (corps && typeof corps.message === 'string') message = corps.message;
        else if (texte.trim()) message = texte.trim();
    } catch { /* not JSON: keep the status text */ }
    return new ErreurApi(reponse.status, message);
}

// Sends one request; gives the raw Response when it succeeds (2xx), throws
// ErreurApi otherwise (after the token prompt for a 401).
export async function envoyer(methode, chemin, { corps, signal } = {}) {
    for (;;) {
        const options = { method: methode, headers: entetes(), signal, cache: 'no-store' };
        if (corps !== undefined) {
            options.headers = entetes({ 'Content-Type': 'application/json' });
            options.body = JSON.stringify(corps);
        }
        let reponse;
        try {
            reponse = await fetch(chemin, options);
        } catch (e) {
            if (e.name === 'AbortError') throw e;
            // The browser's own text (in its language) tells the reader nothing more.
            throw new ErreurApi(0, 'service injoignable');
        }
        if (reponse.ok) return reponse;
        const erreur = await erreur_de(reponse);
        // The service asks for a token: the header offers to give one from now on.
        if (reponse.status === 401) window.dispatchEvent(new CustomEvent('tidewell:jeton-demande'));
        if (reponse.status === 401 && !signal?.aborted) {
            const raison = jeton()
                ? `Le jeton enregistré est refusé (${erreur.message}).`
                : 'Le service demande un jeton d\'accès.';
            if (await demander_jeton(raison)) continue;
        }
        throw erreur;
    }
}

// GET of a JSON route.
export async function lire(chemin, signal) {
    const reponse = await envoyer('GET', chemin, { signal });
    try {
        return await reponse.json();
    } catch (e) {
        if (e.name === 'AbortError') throw e;
        throw new ErreurApi(0, 'réponse illisible ou interrompue');
    }
}

// The path of a route with its query ("elements", {type: 'circuits'}),
// relative to the page in "/tableau/", so that the dashboard also works
// behind a proxy that moves the whole service under a prefix. Spaces are
// written %20: the alert route refuses "+".
export function chemin(route, parametres = {}) {
    const requete = new URLSearchParams();
    for (const [cle, valeur] of Object.entries(parametres)) {
        if (valeur !== undefined && valeur !== null) requete.set(cle, String(valeur));
    }
    const texte = requete.toString().replace(/\+/g, '%20');
    return texte ? `../${route}?${texte}` : `../${route}`;
}
