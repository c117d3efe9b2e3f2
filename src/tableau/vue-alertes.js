// Alarm occurrences notified by e-mail or SMS over the last 24 hours or 7
// days, newest first; new ones arrive over the feed's "alertes" subject.

import { chemin, lire } from './api.js';
import { abonner } from './flux.js';
import { date_sql, h, instant, ms_de_date_sql, remplacer } from './outils.js';

const DUREES = [
    { cle: '24h', mot: '24 heures', ms: 24 * 3600e3 },
    { cle: '7j', mot: '7 jours', ms: 7 * 86400e3 },
];

// An occurrence is its event, its instant and whether it rose or cleared.
const cle_occurrence = (e) => `${e.date}|${e.id_event}|${e.type}`;

function ligne(evenement, nouvelle) {
    const levee = evenement.type === 1;
    const canaux = [evenement.alarme_email ? 'e-mail' : null, evenement.alarme_sms ? 'SMS' : null].filter(Boolean);
    const texte = evenement.texte_email || evenement.texte_sms;
    return h('li', { class: nouvelle ? 'nouvelle' : null, dataset: { cle: cle_occurrence(evenement) } },
        h('time', { datetime: `${evenement.date.replace(' ', 'T')}Z` }, instant(ms_de_date_sql(evenement.date))),
        h('span', { class: `pastille etat-${levee ? 2 : 0}` }, levee ? 'déclenchée' : 'terminée'),
        h('strong', {}, evenement.nom),
        canaux.length ? h('span', { class: 'canaux' }, canaux.join(', ')) : null,
        texte ? h('p', { class: 'texte' }, texte) : null);
}

export async function afficher(conteneur, { parametres, signal }) {
    const duree = DUREES.find((d) => d.cle === parametres.get('duree')) ?? DUREES[0];
    const depuis = date_sql(Date.now() - duree.ms);
    const reponse = await lire(chemin('alertes', { depuis }), signal);
    signal.throwIfAborted();

    const connues = new Set();
    const liste = h('ol', { class: 'alertes', reversed: true });
    const vide = h('p', { class: 'vide' }, `Aucune alerte sur les ${duree.mot} passés.`);
    const compte = h('p', { class: 'compte', role: 'status' });
    const ajouter = (evenements, nouvelles) => {
        for (const evenement of evenements) {
            const cle = cle_occurrence(evenement);
            if (connues.has(cle) || evenement.date < depuis) continue;
            connues.add(cle);
            liste.prepend(ligne(evenement, nouvelles));
        }
        vide.hidden = connues.size > 0;
        compte.textContent = `${connues.size} occurrence${connues.size > 1 ? 's' : ''}`;
    };
    remplacer(conteneur, h('h1', {}, 'Alertes'),
        h('nav', { class: 'choix', 'aria-label': 'Durée' }, DUREES.map((d) =>
            h('a', { href: `#/alertes?duree=${d.cle}`, 'aria-current': d === duree ? 'page' : null }, d.mot))),
        compte, vide, liste);
    ajouter(reponse.evenements, false);

    // The feed's snapshot covers 24 hours and may repeat what the GET gave:
    // each occurrence is listed once.
    return abonner('alertes', (message) => {
        if (message.type === 'instantane' && message.donnees?.status === 'ok') ajouter(message.donnees.evenements, true);
        else if (message.type === 'changement') ajouter(message.liste, true);
    });
}
