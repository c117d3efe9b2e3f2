// Small helpers shared by the views: building DOM nodes, formatting numbers
// and instants for the reader, and the words of the states.

// The page is French: numbers and dates are written the French way whatever
// the browser's own language (an English browser would write "12.45 V" and
// "12/17/26, 5:59:16 AM" on a French page).
export const LANGUE = 'fr-FR';

// h('p', {class: 'x', onclick: f}, 'texte', autreNoeud): an element with its
// attributes, listeners and children (strings become text, never HTML).
export function h(balise, attributs = {}, ...enfants) {
    const noeud = document.createElement(balise);
    for (const [nom, valeur] of Object.entries(attributs ?? {})) {
        if (valeur === undefined || valeur === null || valeur === false) continue;
        if (nom.startsWith('on') && typeof valeur === 'function') noeud.addEventListener(nom.slice(2), valeur);
        else if (nom === 'dataset') Object.assign(noeud.dataset, valeur);
        else if (valeur === true) noeud.setAttribute(nom, '');
        else noeud.setAttribute(nom, String(valeur));
    }
    ajouter(noeud, enfants);
    return noeud;
}

function ajouter(noeud, enfants) {
    for (const enfant of enfants) {
        if (enfant === undefined || enfant === null || enfant === false) continue;
        if (Array.isArray(enfant)) ajouter(noeud, enfant);
        else noeud.append(enfant instanceof Node ? enfant : String(enfant));
    }
}

// Replaces the children of `noeud`.
export function remplacer(noeud, ...enfants) {
    noeud.replaceChildren();
    ajouter(noeud, enfants);
}

// ---------------------------------------------------------------- numbers

const formats = new Map();

// `valeur` with exactly `decimales` decimals, in French. A value that rounds
// to zero is written 0, never "-0" (a speed of -0.04 knots is "0,0").
export function nombre(valeur, decimales = 0) {
    if (typeof valeur !== 'number' || !Number.isFinite(valeur)) return '–';
    const d = Math.max(0, Math.min(6, decimales | 0));
    if (!formats.has(d)) formats.set(d, new Intl.NumberFormat(LANGUE, { minimumFractionDigits: d, maximumFractionDigits: d }));
    return formats.get(d).format(Math.abs(valeur) < 0.5 * 10 ** -d ? 0 : valeur);
}

// A number the service formatted ("18.3"): the same decimals, in French;
// any other text unchanged.
export function nombre_texte(texte) {
    if (!/^-?\d+(\.\d+)?$/.test(texte)) return texte;
    return nombre(Number(texte), (texte.split('.')[1] ?? '').length);
}

// A size in bytes, for a person (1 decimal from the kibibyte up).
export function taille(octets) {
    const unites = ['o', 'Kio', 'Mio', 'Gio', 'Tio'];
    let valeur = octets;
    let i = 0;
    while (valeur >= 1024 && i < unites.length - 1) {
        valeur /= 1024;
        ++i;
    }
    return `${nombre(valeur, i === 0 ? 0 : 1)} ${unites[i]}`;
}

// ---------------------------------------------------------------- instants

const FORMATS_INSTANT = {
    complet: { dateStyle: 'short', timeStyle: 'medium' },
    heure: { hour: '2-digit', minute: '2-digit' },
    heure_seconde: { hour: '2-digit', minute: '2-digit', second: '2-digit' },
    jour_heure: { day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit' },
    jour: { day: '2-digit', month: '2-digit' },
};
const formatsInstant = new Map();

// Milliseconds since the epoch, in the browser's local time, in French.
export function instant(ms, forme = 'complet') {
    if (!formatsInstant.has(forme)) formatsInstant.set(forme, new Intl.DateTimeFormat(LANGUE, FORMATS_INSTANT[forme]));
    return formatsInstant.get(forme).format(new Date(ms));
}

// The service's UTC date text "YYYY-MM-DD HH:MM:SS" as milliseconds.
export function ms_de_date_sql(texte) {
    return Date.parse(texte.replace(' ', 'T') + 'Z');
}

// Milliseconds as the service's UTC date text "YYYY-MM-DD HH:MM:SS".
export function date_sql(ms) {
    return new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
}

// ---------------------------------------------------------------- states

// Condensed state of a family or a tank: 0, 1, 2. Always shown as a word
// beside its colour.
const MOTS_ETAT = ['normal', 'attention', 'défaut'];

export function pastille_etat(etat) {
    const n = [0, 1, 2].includes(etat) ? etat : 2;
    return h('span', { class: `pastille etat-${n}` }, MOTS_ETAT[n]);
}

// ---------------------------------------------------------------- tanks

// Whether a tank's level calls for attention depends on the fluid it holds,
// as the Signal K map names it: a store that runs dry (fresh water, fuel,
// gas, lubricating oil) is a warning below SEUIL_BAS %, a waste tank that
// fills up (black or grey water) above SEUIL_HAUT %. Other fluids (ballast,
// live well...) and a tank whose fluid is not known are not judged.
const SEUIL_BAS = 20;
const SEUIL_HAUT = 80;
const FLUIDES_RESERVES = new Set(['freshWater', 'fuel', 'gas', 'lubrication']);
// Tanks read as what they hold rather than what is left.
export const FLUIDES_DECHETS = new Set(['blackWater', 'wasteWater']);

// {etat: 0 or 1, mot} for a level `niveau` (%) of `fluide`; null when the
// fluid says nothing of it.
export function etat_niveau(fluide, niveau) {
    if (typeof niveau !== 'number' || !Number.isFinite(niveau)) return null;
    if (FLUIDES_RESERVES.has(fluide)) return niveau < SEUIL_BAS ? { etat: 1, mot: 'niveau bas' } : { etat: 0, mot: 'normal' };
    if (FLUIDES_DECHETS.has(fluide)) return niveau > SEUIL_HAUT ? { etat: 1, mot: 'presque plein' } : { etat: 0, mot: 'normal' };
    return null;
}

// A count of active alarms: nothing when there is none.
export function pastille_alarmes(nombreAlarmes) {
    if (!nombreAlarmes) return null;
    return h('span', { class: 'pastille etat-2' }, nombreAlarmes === 1 ? '1 alarme' : `${nombreAlarmes} alarmes`);
}

export const TYPES = [
    { type: 'circuits', titre: 'Circuits', singulier: 'circuit' },
    { type: 'batteries', titre: 'Batteries', singulier: 'batterie' },
    { type: 'capteurs', titre: 'Capteurs', singulier: 'capteur' },
    { type: 'reservoirs', titre: 'Réservoirs', singulier: 'réservoir' },
];

export function titre_type(type) {
    return TYPES.find((t) => t.type === type)?.titre ?? type;
}

// The period words of the history and energy routes (`periode` 0 to 3).
export const PERIODES = [
    { code: 0, mot: '1 h' },
    { code: 1, mot: '24 h' },
    { code: 2, mot: '7 j' },
    { code: 3, mot: '30 j' },
];

// A message box for an error answered by the service or the network.
export function boite_erreur(erreur) {
    return h('p', { class: 'erreur', role: 'alert' }, texte_erreur(erreur));
}

export function texte_erreur(erreur) {
    if (erreur?.statut) return `Erreur ${erreur.statut} : ${erreur.message}`;
    return `Erreur : ${erreur?.message ?? erreur}`;
}

// Asks the reader to confirm `texte` in the page's own dialog; resolves to
// true only for an explicit yes (Escape and "Annuler" say no).
export function confirmer(texte, libelleOui = 'Confirmer') {
    const dialogue = document.getElementById('dialogue-confirmation');
    document.getElementById('texte-confirmation').textContent = texte;
    document.getElementById('confirmer').textContent = libelleOui;
    dialogue.returnValue = '';
    return new Promise((resoudre) => {
        dialogue.addEventListener('close', () => resoudre(dialogue.returnValue === 'oui'), { once: true });
        dialogue.showModal();
        document.getElementById('infirmer').focus();
    });
}

// Offers `contenu` (a string) as a file named `nom` to save.
export function proposer_fichier(nom, contenu, type) {
    const blob = contenu instanceof Blob ? contenu : new Blob([contenu], { type });
    const adresse = URL.createObjectURL(blob);
    const lien = h('a', { href: adresse, download: nom, hidden: true });
    document.body.append(lien);
    lien.click();
    lien.remove();
    // Long enough for the browser to have started writing the file.
    setTimeout(() => URL.revokeObjectURL(adresse), 60000);
}
