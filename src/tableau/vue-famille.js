// One family: its elements with their live values, states and alarm counts.
// Drawn from the GET answers, then kept up to date by the feed's subjects
// "elements/<kind>/<family>" and "familles/<kind>".

import { chemin, lire } from './api.js';
import { carte } from './cartes.js';
import { abonner } from './flux.js';
import { boite_erreur, h, pastille_etat, remplacer, titre_type } from './outils.js';

// What each tank holds ("freshWater", "fuel", "blackWater"... or null), by
// tank id, as the service's boat summary gives it from its Signal K map. An
// older service, or any failure, gives no fluid: the tanks are then shown
// without judging their level.
async function lire_fluides(signal) {
    try {
        const bord = await lire(chemin('elements/bord'), signal);
        return new Map((bord.reservoirs ?? []).map((r) => [r.id, r.fluide ?? null]));
    } catch (e) {
        if (e.name === 'AbortError') throw e;
        return new Map();
    }
}

// The card an alarm points at ("?element=<id>"), or those in fault ("?cause=defaut", from a red family).
function montrer_cible(grille, parametres) {
    const cibles = grille.querySelectorAll(parametres.get('cause') === 'defaut' ? 'article.carte:has(.etats > .etat-2)'
        : `article.carte[data-id="${CSS.escape(parametres.get('element') ?? '')}"]`);
    for (const carte of cibles) carte.classList.add('ciblee');
    cibles[0]?.scrollIntoView({ block: 'nearest' });
}

export async function afficher(conteneur, { captures: [type, idTexte], parametres, signal }) {
    const idFamille = Number(idTexte);
    const titre = h('h1', {}, titre_type(type));
    const etat = h('span', { class: 'etat-famille' });
    const grille = h('div', { class: 'cartes' });
    remplacer(conteneur,
        h('p', { class: 'fil' }, h('a', { href: '#/' }, 'Le bord'), ' › ', titre_type(type)),
        h('div', { class: 'titre-vue' }, titre, etat), grille);

    const [familles, elements, fluides] = await Promise.allSettled([
        lire(chemin('elements/familles', { type }), signal),
        lire(chemin('elements', { type, famille: idFamille }), signal),
        type === 'reservoirs' ? lire_fluides(signal) : null,
    ]);
    signal.throwIfAborted();
    const options = (element) => ({ fluide: fluides.value?.get(element.id) });

    const dessiner_famille = (liste) => {
        const famille = liste.find((f) => f.id === idFamille);
        titre.textContent = famille ? famille.nom || `Famille ${idFamille}` : `Famille ${idFamille}`;
        remplacer(etat, famille ? pastille_etat(famille.etat) : null);
        document.title = `${titre.textContent} · Tidewell`;
    };
    if (familles.status === 'fulfilled') dessiner_famille(familles.value.familles);
    else dessiner_famille([]);

    // Cards by element id, in the order of the last full answer.
    let cartes = new Map();
    let ordre = [];
    const dessiner_elements = (liste) => {
        const ids = liste.map((e) => e.id);
        if (ids.length === ordre.length && ids.every((id, i) => id === ordre[i])) {
            for (const element of liste) cartes.get(element.id).maj(element);
            return;
        }
        ordre = ids;
        cartes = new Map(liste.map((e) => [e.id, carte(type, e, idFamille, options(e))]));
        if (liste.length === 0) remplacer(grille, h('p', { class: 'vide' }, 'Aucun élément dans cette famille.'));
        else remplacer(grille, [...cartes.values()].map((c) => c.racine));
    };
    if (elements.status === 'fulfilled') dessiner_elements(elements.value.elements);
    else remplacer(grille, boite_erreur(elements.reason));
    montrer_cible(grille, parametres);

    const avis = h('p', { class: 'erreur', role: 'alert', hidden: true });
    grille.before(avis);
    const signaler = (texte) => {
        avis.textContent = texte;
        avis.hidden = !texte;
    };

    const fermetures = [
        abonner(`elements/${type}/${idFamille}`, (message) => {
            if (message.type === 'instantane') {
                if (message.donnees?.status === 'ok') {
                    signaler('');
                    dessiner_elements(message.donnees.elements);
                } else {
                    signaler(`Erreur : ${message.donnees?.message ?? 'réponse inattendue'}`);
                }
            } else if (message.type === 'changement') {
                for (const element of message.liste) cartes.get(element.id)?.maj(element);
            } else if (message.type === 'panne') {
                signaler(`Base de données injoignable : ${message.message}. Les valeurs affichées datent d'avant.`);
            } else if (message.type === 'erreur') {
                signaler(`Suivi en direct refusé : ${message.message}`);
            }
        }),
        abonner(`familles/${type}`, (message) => {
            if (message.type === 'instantane' && message.donnees?.status === 'ok') dessiner_famille(message.donnees.familles);
            else if (message.type === 'changement') {
                const famille = message.liste.find((f) => f.id === idFamille);
                if (famille) dessiner_famille([famille]);
            }
        }),
    ];
    return () => fermetures.forEach((fermer) => fermer());
}
