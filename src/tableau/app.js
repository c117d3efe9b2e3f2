// The page: one view at a time, chosen by the address's fragment so that
// each view can be bookmarked ("#/famille/circuits/4",
// "#/historique/capteurs/8?periode=3"...), the header's feed state, night
// mode and the token button.

import { ErreurApi, chemin as chemin_route, demander_jeton, jeton, lire } from './api.js';
import { abonner, derniere_reception, etat_flux, suivre_etat } from './flux.js';
import { boite_erreur, h, instant, remplacer } from './outils.js';

const TYPE = '(circuits|batteries|capteurs|reservoirs)';
const ENTIER = '(-?\\d+)';
const VUES = [
    { motif: new RegExp('^/?$'), module: './vue-accueil.js', nav: 'accueil' },
    { motif: new RegExp(`^/famille/${TYPE}/${ENTIER}$`), module: './vue-famille.js', nav: 'accueil' },
    { motif: new RegExp(`^/circuit/${ENTIER}/${ENTIER}$`), module: './vue-circuit.js', nav: 'accueil' },
    { motif: new RegExp(`^/historique/${TYPE}/${ENTIER}$`), module: './vue-historique.js', nav: 'accueil' },
    { motif: new RegExp(`^/energie/${ENTIER}$`), module: './vue-energie.js', nav: 'accueil' },
    { motif: new RegExp('^/alertes$'), module: './vue-alertes.js', nav: 'alertes' },
    { motif: new RegExp('^/archives$'), module: './vue-archives.js', nav: 'archives' },
];

const contenu = document.getElementById('contenu');
let vueCourante = null;
let premiereVue = true;
let vueChargee = null;     // when the current view last drew from its GET answers

function lire_adresse() {
    const fragment = decodeURIComponent(location.hash.replace(/^#/, '')) || '/';
    const [chemin, requete = ''] = fragment.split('?');
    return { chemin, parametres: new URLSearchParams(requete) };
}

// Draws the view of the current address; the previous one is stopped first
// (its requests aborted, its feed subjects left).
async function afficher_vue() {
    vueCourante?.controleur.abort();
    vueCourante?.fermer?.();
    const controleur = new AbortController();
    const vue = { controleur, fermer: null };
    vueCourante = vue;

    const { chemin, parametres } = lire_adresse();
    const trouvee = VUES.find((v) => v.motif.test(chemin));
    for (const lien of document.querySelectorAll('[data-nav]')) {
        if (trouvee && lien.dataset.nav === trouvee.nav) lien.setAttribute('aria-current', 'page');
        else lien.removeAttribute('aria-current');
    }
    document.title = 'Tidewell';
    contenu.setAttribute('aria-busy', 'true');
    delete contenu.dataset.pret;
    if (!premiereVue) contenu.focus({ preventScroll: true });
    premiereVue = false;

    try {
        if (!trouvee) {
            remplacer(contenu, h('h1', {}, 'Vue inconnue'), h('p', {}, h('a', { href: '#/' }, 'Retour au bord')));
        } else {
            const module = await import(trouvee.module);
            controleur.signal.throwIfAborted();
            const fermer = await module.afficher(contenu, {
                captures: chemin.match(trouvee.motif).slice(1),
                parametres,
                signal: controleur.signal,
            });
            if (controleur.signal.aborted) {
                fermer?.();
                return;
            }
            vue.fermer = fermer;
            vueChargee = Date.now();
        }
    } catch (e) {
        if (controleur.signal.aborted) return;
        // A module that could not be fetched fails in the browser's words and language: the reader gets ours.
        remplacer(contenu, h('h1', {}, 'Vue indisponible'), boite_erreur(e instanceof ErreurApi ? e
            : { message: 'cette vue n\'a pas pu être chargée, le service ne répond pas' }),
        h('p', {}, h('button', { type: 'button', onclick: afficher_vue }, 'Réessayer')));
    }
    montrer_perime(etat_flux());
    suivre_bord();
    contenu.setAttribute('aria-busy', 'false');
    // Marks the moment the view shows its data (tests and benchmarks wait for it).
    contenu.dataset.pret = '1';
    performance.mark('tidewell:vue-prete');
}

window.addEventListener('hashchange', afficher_vue);

// ---------------------------------------------------------------- header

const MOTS_FLUX = {
    connexion: 'connexion…',
    'en-direct': 'en direct',
    'hors-ligne': 'hors ligne',
    panne: 'base injoignable',
};
// The count of active alarms on the header's link to them, from the feed's
// "bord" subject (or home's answer), followed once the first view is shown
// (a token the service asks for is known by then).
const compteAlarmes = document.getElementById('compte-alarmes');
function montrer_alarmes(bord) {
    if (!Array.isArray(bord?.alarmes)) return;
    const n = bord.alarmes.length;
    compteAlarmes.dataset.nombre = String(n);
    remplacer(compteAlarmes, String(n),
        h('span', { class: 'visuellement-cache' }, n === 1 ? ' alarme active' : ' alarmes actives'));
    compteAlarmes.hidden = false;
}
let bordSuivi = false;
function suivre_bord() {
    if (bordSuivi) return;
    bordSuivi = true;
    abonner('bord', (message) => {
        if (message.type === 'instantane' && message.donnees?.status === 'ok') montrer_alarmes(message.donnees);
    });
}
window.addEventListener('tidewell:bord', (evenement) => montrer_alarmes(evenement.detail));

// Once the feed has been live, while it is down (a reconnection under way
// included) the values fade and the header says when they last came.
const bandeauPerime = document.getElementById('bandeau-perime');
let dejaEnDirect = false;
let perime = false;
function montrer_perime(code) {
    if (code === 'en-direct') {
        dejaEnDirect = true;
        perime = false;
    } else if (dejaEnDirect && (code === 'hors-ligne' || code === 'panne')) {
        perime = true;
    }
    const derniere = Math.max(derniere_reception() ?? 0, vueChargee ?? 0);
    bandeauPerime.textContent = derniere ? `Dernière mise à jour ${instant(derniere, 'heure_seconde')}` : '';
    bandeauPerime.hidden = !perime;
    contenu.toggleAttribute('data-perime', perime);
}

const etatFlux = document.getElementById('etat-flux');
suivre_etat((code, detail) => {
    montrer_perime(code);
    etatFlux.dataset.etat = code;
    etatFlux.textContent = MOTS_FLUX[code] ?? code;
    etatFlux.title = detail || (code === 'hors-ligne' ? 'Le suivi en direct est coupé : les valeurs ne bougent plus.' : '');
});

const boutonNuit = document.getElementById('bouton-nuit');
function appliquer_nuit(nuit) {
    if (nuit) document.documentElement.dataset.theme = 'nuit';
    else delete document.documentElement.dataset.theme;
    boutonNuit.setAttribute('aria-pressed', String(nuit));
    window.dispatchEvent(new CustomEvent('tidewell:theme'));
}
appliquer_nuit(document.documentElement.dataset.theme === 'nuit');
boutonNuit.addEventListener('click', () => {
    const nuit = document.documentElement.dataset.theme !== 'nuit';
    try {
        localStorage.setItem('tidewell.nuit', nuit ? '1' : '0');
    } catch { /* storage refused: for this page only */ }
    appliquer_nuit(nuit);
});

// The token button shows only where a token plays a part: once the service
// asked for one, or while one is stored.
const boutonJeton = document.getElementById('bouton-jeton');
const montrer_jeton = () => { if (jeton()) boutonJeton.hidden = false; };
montrer_jeton();
window.addEventListener('tidewell:jeton', montrer_jeton);
window.addEventListener('tidewell:jeton-demande', () => { boutonJeton.hidden = false; });
boutonJeton.addEventListener('click', async () => {
    if (await demander_jeton('Saisir un jeton d\'accès, ou oublier celui qui est enregistré.')) afficher_vue();
});

// ---------------------------------------------------------------- Signal K apps

// The Signal K web apps installed beside the service, linked from the header;
// the list stays hidden when there are none, or when the service does not
// say (the dashboard works without it).
const NOM_PAQUET = /^(@[a-z0-9][\w.-]*\/)?[a-z0-9][\w.-]*$/i;
async function lister_applis() {
    const liste = document.getElementById('applis-signalk');
    try {
        const applis = (await lire(chemin_route('skServer/webapps'))).filter((a) => NOM_PAQUET.test(a?.name ?? ''));
        if (applis.length === 0) return;
        remplacer(liste, h('ul', {}, applis.map((a) => h('li', {},
            h('a', { href: `../${a.name}/`, title: a.description || undefined },
                String(a.signalk?.displayName || a.name))))));
        liste.hidden = false;
    } catch { /* no list */ }
}
lister_applis();

// Exposed for the browser tests and benchmarks: the feed's state.
window.tidewell = { etat_flux };

afficher_vue();
