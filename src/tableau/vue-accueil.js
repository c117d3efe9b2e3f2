// Home: the boat at a glance (active alarms, batteries, tanks, the power
// drawn now) from the feed's "bord" subject, then the four kinds and their
// families, each with its condensed state, live over the feed.

import { chemin, lire } from './api.js';
import { abonner, appliquer } from './flux.js';
import { FLUIDES_DECHETS, TYPES, boite_erreur, etat_niveau, h, instant, ms_de_date_sql, nombre, pastille_etat, remplacer } from './outils.js';

// A family in fault leads to the cards that are, a family otherwise to all of them.
function lien_famille(type, famille) {
    return `#/famille/${type}/${famille.id}${famille.etat === 2 ? '?cause=defaut' : ''}`;
}

function element_famille(type, famille) {
    return h('li', { dataset: { id: famille.id } },
        h('a', { href: lien_famille(type, famille) },
            h('span', { class: 'nom' }, famille.nom || `Famille ${famille.id}`), pastille_etat(famille.etat)));
}

// ---------------------------------------------------------------- at a glance

// The glance must hold on a phone's first screen: the alarm view has them all.
const ALARMES_MONTREES = 3;

// The card of an element (no link without a family).
export const lien_element = (type, famille, id) => (famille === null ? null : `#/famille/${type}/${famille}?element=${id}`);

const valeur = (champ, texte) => h('span', { class: 'bord-valeur', dataset: { champ } }, texte);

// Hours as "12 h 05".
function duree(heures) {
    const minutes = Math.round(heures * 60);
    return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}`;
}

// An active alarm: its name, its source element (a link to its card), since when.
export function ligne_alarme(a, forme = 'jour_heure') {
    return h('li', { dataset: { id: a.id } },
        h(a.type ? 'a' : 'span', { href: a.type && lien_element(a.type, a.famille, a.source) },
            h('strong', {}, a.nom), a.nom_source ? [' · ', h('span', { class: 'source' }, a.nom_source)] : null),
        a.depuis ? [' ', h('time', { datetime: `${a.depuis.replace(' ', 'T')}Z` }, instant(ms_de_date_sql(a.depuis), forme))] : null);
}

function ligne_batterie(b) {
    const c = b.courant;
    return h('li', { dataset: { id: b.id } },
        h('a', { class: 'nom', href: lien_element('batteries', b.famille, b.id) }, b.nom),
        b.etat > 0 ? pastille_etat(b.etat) : null,
        h('span', { class: 'principal' }, valeur('soc', `${nombre(b.soc, 0)} %`)),
        h('span', { class: 'details' },
            c === null ? null : valeur('courant',
                `${nombre(Math.abs(c), 1)} A ${c > 0.05 ? 'en charge' : c < -0.05 ? 'en décharge' : 'au repos'}`),
            b.puissance === null ? null : valeur('puissance', `${nombre(Math.abs(b.puissance), 0)} W`),
            // Time to go means something only while the bank gives current.
            b.autonomie === null || !(c < -0.05) ? null : valeur('autonomie', `encore ${duree(b.autonomie)}`),
            b.temperature === null ? null : valeur('temperature', `${nombre(b.temperature, 1)} °C`)));
}

function ligne_reservoir(r) {
    // A level its fluid calls low (or, for waste, high) needs attention too.
    const jugement = etat_niveau(r.fluide, r.niveau);
    return h('li', { dataset: { id: r.id } },
        h('a', { class: 'nom', href: lien_element('reservoirs', r.famille, r.id) }, r.nom),
        r.etat > 0 ? pastille_etat(r.etat) : null,
        jugement?.etat > 0 ? h('span', { class: `pastille etat-${jugement.etat}` }, jugement.mot) : null,
        h('span', { class: 'principal' }, valeur('niveau', `${nombre(r.niveau, 0)} %`)),
        r.litres === null ? null : h('span', { class: 'details' },
            valeur('litres', `${nombre(r.litres, 0)} L ${FLUIDES_DECHETS.has(r.fluide) ? 'contenus' : 'restants'}`)));
}

const ligne_consommateur = (c) => h('li', { dataset: { id: c.id } },
    h('a', { href: lien_element('circuits', c.famille, c.id) }, c.nom), valeur('puissance', `${nombre(c.puissance, 0)} W`));

function bloc(cle, titre, liste, lignes, vide) {
    return h('section', { class: `bloc-bord bord-${cle}`, 'aria-labelledby': `titre-bord-${cle}` },
        h('h2', { id: `titre-bord-${cle}` }, titre),
        liste?.length ? h('ul', { class: 'liste-bord' }, liste.map(lignes)) : h('p', { class: 'vide' }, vide));
}

// Draws `bord` in `panneau`; the link the reader had focused keeps the focus.
function dessiner_bord(panneau, bord) {
    const focalise = panneau.contains(document.activeElement) ? document.activeElement.getAttribute('href') : null;
    const alarmes = bord.alarmes ?? [];
    const autres = alarmes.length - ALARMES_MONTREES;
    remplacer(panneau,
        bloc('alarmes', ['Alarmes actives ', h('span', { dataset: { champ: 'nombre' } }, String(alarmes.length))],
            alarmes.slice(0, ALARMES_MONTREES), (a) => ligne_alarme(a), 'Aucune alarme active.'),
        bloc('batteries', 'Batteries', bord.batteries, ligne_batterie, 'Aucune batterie.'),
        bloc('reservoirs', 'Réservoirs', bord.reservoirs, ligne_reservoir, 'Aucun réservoir.'),
        bloc('consommation', ['Consommation ', valeur('total', `${nombre(bord.consommation?.puissance, 0)} W`)],
            bord.consommation?.circuits, ligne_consommateur, 'Aucun circuit.'));
    if (autres > 0) panneau.querySelector('.bord-alarmes').append(h('a', { href: '#/alertes' }, `et ${autres} autres`));
    if (focalise) panneau.querySelector(`a[href="${CSS.escape(focalise)}"]`)?.focus();
}

export async function afficher(conteneur, { signal }) {
    const sections = TYPES.map((t) => ({ ...t, liste: h('ul', { class: 'familles' }), familles: [] }));
    const panneau = h('div', { id: 'coup-doeil', class: 'coup-doeil' });
    remplacer(conteneur, h('h1', { class: 'accueil-titre' }, 'Le bord'),
        h('div', { class: 'accueil' }, panneau,
            h('div', { class: 'grille-types' }, sections.map((s) =>
                h('section', { class: 'type', 'aria-labelledby': `titre-${s.type}` },
                    h('h2', { id: `titre-${s.type}` }, s.titre), s.liste)))));

    const dessiner = (section) => {
        if (section.familles.length === 0) remplacer(section.liste, h('li', { class: 'vide' }, 'Aucune famille.'));
        else remplacer(section.liste, section.familles.map((f) => element_famille(section.type, f)));
    };
    // In place: a link the reader has focused keeps its focus.
    const mettre_a_jour = (section, familles) => {
        for (const famille of familles) {
            const element = section.liste.querySelector(`li[data-id="${famille.id}"]`);
            if (!element) continue;
            element.querySelector('a').setAttribute('href', lien_famille(section.type, famille));
            element.querySelector('.nom').textContent = famille.nom || `Famille ${famille.id}`;
            element.querySelector('.pastille').replaceWith(pastille_etat(famille.etat));
        }
    };
    const [bord, ...reponses] = await Promise.allSettled([
        lire(chemin('elements/bord'), signal),
        ...sections.map((s) => lire(chemin('elements/familles', { type: s.type }), signal)),
    ]);
    signal.throwIfAborted();

    if (bord.status === 'fulfilled') {
        dessiner_bord(panneau, bord.value);
        window.dispatchEvent(new CustomEvent('tidewell:bord', { detail: bord.value }));
    } else {
        remplacer(panneau, boite_erreur(bord.reason));
    }
    const fermetures = [abonner('bord', (message) => {
        if (message.type === 'instantane' && message.donnees?.status === 'ok') dessiner_bord(panneau, message.donnees);
    })];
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
