// Home: the four kinds and their families, each with its condensed state,
// live over the feed.

import { chemin, lire } from './api.js';
import { abonner, appliquer } from './flux.js';
import { TYPES, boite_erreur, h, pastille_etat, remplacer } from './outils.js';

function element_famille(type, famille) {
    return h('li', { dataset: { id: famille.id } },
        h('a', { href: `#/famille/${type}/${famille.id}` },
            h('span', { class: 'nom' }, famille.nom || `Famille ${famille.id}`), pastille_etat(famille.etat)));
}

export async function afficher(conteneur, { signal }) {
    const sections = TYPES.map((t) => ({ ...t, liste: h('ul', { class: 'familles' }), familles: [] }));
    remplacer(conteneur, h('h1', {}, 'Le bord'),
        h('div', { class: 'grille-types' }, sections.map((s) =>
            h('section', { class: 'type', 'aria-labelledby': `titre-${s.type}` },
                h('h2', { id: `titre-${s.type}` }, s.titre), s.liste))));

    const dessiner = (section) => {
        if (section.familles.length === 0) remplacer(section.liste, h('li', { class: 'vide' }, 'Aucune famille.'));
        else remplacer(section.liste, section.familles.map((f) => element_famille(section.type, f)));
    };
    // In place: a link the reader has focused keeps its focus.
    const mettre_a_jour = (section, familles) => {
        for (const famille of familles) {
            const element = section.liste.querySelector(`li[data-id="${famille.id}"]`);
            if (!element) continue;
            element.querySelector('.nom').textContent = famille.nom || `Famille ${famille.id}`;
            element.querySelector('.pastille').replaceWith(pastille_etat(famille.etat));
        }
    };
    const reponses = await Promise.allSettled(
        sections.map((s) => lire(chemin('elements/familles', { type: s.type }), signal)));
    signal.throwIfAborted();

    const fermetures = [];
    sections.forEach((section, i) => {
        const reponse = reponses[i];
        if (reponse.status === 'fulfilled') {
            section.familles = reponse.value.familles;
            dessiner(section);
        } else {
            remplacer(section.liste, h('li', {}, boite_erreur(reponse.reason)));
        }
        fermetures.push(abonner(`familles/${section.type}`, (message) => {
            if (message.type === 'instantane') {
                if (message.donnees?.status === 'ok') {
                    const memes = message.donnees.familles.length === section.familles.length
                        && message.donnees.familles.every((f, i) => f.id === section.familles[i].id);
                    section.familles = message.donnees.familles;
                    if (memes) mettre_a_jour(section, section.familles);
                    else dessiner(section);
                } else {
                    remplacer(section.liste, h('li', {}, boite_erreur({ message: message.donnees?.message })));
                }
            } else if (message.type === 'changement') {
                section.familles = appliquer(section.familles, message.cle, message.liste);
                mettre_a_jour(section, message.liste);
            }
        }));
    });
    return () => fermetures.forEach((fermer) => fermer());
}
