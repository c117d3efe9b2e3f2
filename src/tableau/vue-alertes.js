// The alarms active now (the feed's "bord" subject), then the history:
// alarm occurrences notified by e-mail or SMS over the last 24 hours or 7
// days, newest first; new ones arrive over the feed's "alertes" subject.

import { chemin, lire } from './api.js';
import { abonner } from './flux.js';
import { boite_erreur, date_sql, h, instant, ms_de_date_sql, remplacer } from './outils.js';
import { ligne_alarme } from './vue-accueil.js';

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
    const [reponse, bord] = await Promise.all([
        lire(chemin('alertes', { depuis }), signal),
        lire(chemin('elements/bord'), signal).catch((erreur) => ({ erreur })),
    ]);
    signal.throwIfAborted();

    // A card's alarm count leads here with its element ("?type=&source="): its alarms are marked.
    const actives = h('div');
    const dessiner_actives = (donnees) => {
        const alarmes = donnees.alarmes ?? [];
        remplacer(actives, donnees.erreur ? boite_erreur(donnees.erreur)
            : alarmes.length === 0 ? h('p', { class: 'vide' }, 'Aucune alarme active.')
                : h('ul', { class: 'alertes alarmes-actives' }, alarmes.map((a) => {
                    const ligne = ligne_alarme(a, 'complet');
                    if (a.type === parametres.get('type') && String(a.source) === parametres.get('source')) ligne.className = 'ciblee';
                    return ligne;
                })));
    };
    dessiner_actives(bord);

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
        h('section', { 'aria-labelledby': 'titre-actives' }, h('h2', { id: 'titre-actives' }, 'Actives maintenant'), actives),
        h('section', { 'aria-labelledby': 'titre-historique' }, h('h2', { id: 'titre-historique' }, 'Historique des notifications'),
            h('nav', { class: 'choix', 'aria-label': 'Durée' }, DUREES.map((d) =>
                h('a', { href: `#/alertes?duree=${d.cle}`, 'aria-current': d === duree ? 'page' : null }, d.mot))),
            compte, vide, liste));
    ajouter(reponse.evenements, false);
    actives.querySelector('.ciblee')?.scrollIntoView({ block: 'nearest' });

    // The feed's snapshot covers 24 hours and may repeat what the GET gave:
    // each occurrence is listed once.
    const fermetures = [
        abonner('alertes', (message) => {
            if (message.type === 'instantane' && message.donnees?.status === 'ok') ajouter(message.donnees.evenements, true);
            else if (message.type === 'changement') ajouter(message.liste, true);
        }),
        abonner('bord', (message) => {
            if (message.type === 'instantane' && message.donnees?.status === 'ok') dessiner_actives(message.donnees);
        }),
    ];
    return () => fermetures.forEach((fermer) => fermer());
}
