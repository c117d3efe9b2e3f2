// One card per element of a family, in the shape of its kind. Each card is
// built once and then updated in place by maj(element) as the feed reports
// changes, so that a control the reader is using keeps its focus.

import { chemin, envoyer } from './api.js';
import { abonner } from './flux.js';
import { confirmer, etat_niveau, h, nombre, nombre_texte, pastille_alarmes, pastille_etat, remplacer, texte_erreur } from './outils.js';

// TB_Circuits.Mode_commande of a circuit driven by a set-point from 0 to
// 100 % (a dimmer); any other mode only switches on or off.
const MODE_COMMANDE_VARIATION = 2;

// Circuit state codes (TB_Circuits.Etat) and how serious each is.
const ETATS_CIRCUIT = new Map([
    [0, ['normal', 0]],
    [1, ['limitation', 1]],
    [2, ['protection', 2]],
    [3, ['disjoncté', 2]],
    [8, ['absence terre', 2]],
    [9, ['absence masse', 2]],
]);

function pastille_circuit(etat) {
    const [mot, gravite] = ETATS_CIRCUIT.get(etat) ?? [`anomalie ${etat}`, 1];
    return h('span', { class: `pastille etat-${gravite}` }, mot);
}

function lien_historique(type, id, famille, variable, texte) {
    const parametres = new URLSearchParams({ famille: String(famille), periode: '1' });
    if (variable) parametres.set('variable', variable);
    return h('a', { href: `#/historique/${type}/${id}?${parametres}` }, texte);
}

// A horizontal bar of `pourcentage` (0 to 100) with its text beside it.
function barre(pourcentage, libelle) {
    const borne = Math.max(0, Math.min(100, Number.isFinite(pourcentage) ? pourcentage : 0));
    const remplissage = h('span', { class: 'remplissage' });
    remplissage.style.width = `${borne}%`;
    return h('span', {
        class: 'barre', role: 'meter', 'aria-valuemin': 0, 'aria-valuemax': 100,
        'aria-valuenow': Math.round(borne), 'aria-label': libelle,
    }, remplissage);
}

// A count of active alarms that leads to them, in the alarm view.
function lien_alarmes(type, id, nombreAlarmes) {
    const pastille = pastille_alarmes(nombreAlarmes);
    if (!pastille) return null;
    return h('a', { class: 'cause', href: `#/alertes?type=${type}&source=${id}` }, pastille);
}

function ligne(terme, ...definition) {
    return [h('dt', {}, terme), h('dd', {}, ...definition)];
}

// ---------------------------------------------------------------- circuits

// Set-points asked and not yet in force, by circuit id. They belong to the
// page, not to a view, and follow their family's feed subject until the
// set-point in force equals them, or give up after DELAI_COMMANDE_MS; a
// failure stays, for a view opened later, until the next command.
const DELAI_COMMANDE_MS = 15000;
const NON_APPLIQUEE = 'la commande n\'a pas été appliquée';
const commandes = new Map();    // id -> {valeur, echec, fin}
const controles = new Map();    // id -> Set of the shown controls' callbacks

function prevenir(id) {
    for (const rappel of controles.get(id) ?? []) rappel();
}

// Ends the command of circuit `id`: kept as a failure, or forgotten.
function finir(id, echec) {
    const commande = commandes.get(id);
    commande.fin();
    if (echec) commande.echec = true;
    else commandes.delete(id);
    prevenir(id);
}

function lancer_commande(id, famille, valeur) {
    commandes.get(id)?.fin();
    const minuterie = setTimeout(() => finir(id, true), DELAI_COMMANDE_MS);
    const quitter = abonner(`elements/circuits/${famille}`, (message) => {
        const circuit = (message.donnees?.elements ?? message.liste)?.find((c) => c.id === id);
        if (circuit) constater_consigne(id, circuit.consigne);
    });
    commandes.set(id, { valeur, echec: false, fin: () => { clearTimeout(minuterie); quitter(); } });
    prevenir(id);
}

// The set-point in force of circuit `id`, as the service reports it.
function constater_consigne(id, consigne) {
    if (commandes.get(id)?.valeur === consigne) finir(id, false);
}

// The set-point control of one circuit: a slider for a dimmer, a switch
// otherwise. It shows the set-point in force as the service reports it,
// and what was asked until it is in force.
export function controle_circuit(circuitInitial, famille) {
    let circuit = circuitInitial;
    let minuterie = null;     // a slider move waiting to be sent
    const variation = circuit.mode_commande === MODE_COMMANDE_VARIATION;
    const enVigueur = h('output', { class: 'en-vigueur' });
    const etatDemande = h('span', { class: 'demande', role: 'status' });
    const erreur = h('p', { class: 'erreur', role: 'alert', hidden: true });
    let curseur = null;
    let valeurCurseur = null;
    let interrupteur = null;

    const texte_consigne = (valeur) => (variation ? `${valeur} %` : valeur > 0 ? 'marche' : 'arrêt');
    const en_attente = () => {
        const commande = commandes.get(circuit.id);
        return commande && !commande.echec ? commande.valeur : null;
    };

    function dessiner() {
        const demande = en_attente();
        enVigueur.textContent = `En vigueur : ${texte_consigne(circuit.consigne)}`;
        etatDemande.textContent = demande === null ? '' : `Demandé : ${texte_consigne(demande)}, en attente`;
        if (curseur && minuterie === null && document.activeElement !== curseur) {
            const montree = demande ?? circuit.consigne;
            curseur.value = String(montree);
            valeurCurseur.textContent = `${montree} %`;
            curseur.setAttribute('aria-valuetext', `${montree} %`);
        }
        if (interrupteur) {
            const marche = circuit.consigne > 0;
            interrupteur.setAttribute('aria-checked', String(marche));
            interrupteur.querySelector('.mot').textContent = marche ? 'Marche' : 'Arrêt';
        }
    }

    // What the store says of this circuit's command: asked, applied, or given up.
    function suivre_commande() {
        const commande = commandes.get(circuit.id);
        if (commande?.echec) {
            erreur.textContent = NON_APPLIQUEE;
            erreur.hidden = false;
            dessiner_apres_refus();
            return;
        }
        if (erreur.textContent === NON_APPLIQUEE) erreur.hidden = true;
        dessiner();
    }

    async function commander(valeur) {
        erreur.hidden = true;
        if (circuit.validation_cdes_events !== -1) {
            const regle = circuit.validation_cdes_events === 1 ? 'activée' : 'désactivée';
            const oui = await confirmer(
                `Des évènements commandent aussi « ${circuit.nom} » (validation des commandes ${regle}). `
                + `Passer la consigne à ${texte_consigne(valeur)} ?`, 'Envoyer');
            if (!oui) {
                dessiner_apres_refus();
                return;
            }
        }
        const id = circuit.id;
        lancer_commande(id, famille, valeur);
        try {
            await envoyer('PATCH', chemin(`elements/circuit/${id}`),
                { corps: { consigne: valeur, old_consigne: circuit.consigne } });
            // Already in force (the feed may have been quicker than the answer).
            constater_consigne(id, circuit.consigne);
        } catch (e) {
            if (commandes.get(id)?.valeur === valeur) finir(id, false);
            erreur.textContent = texte_erreur(e);
            erreur.hidden = false;
            dessiner_apres_refus();
        }
    }

    // The slider goes back to the set-point in force.
    function dessiner_apres_refus() {
        if (curseur) {
            curseur.value = String(circuit.consigne);
            valeurCurseur.textContent = `${circuit.consigne} %`;
            curseur.setAttribute('aria-valuetext', `${circuit.consigne} %`);
        }
        dessiner();
    }

    let commande;
    if (variation) {
        const idCurseur = `consigne-${circuit.id}`;
        curseur = h('input', {
            type: 'range', id: idCurseur, min: 0, max: 100, step: 1, value: circuit.consigne,
            'aria-valuetext': `${circuit.consigne} %`,
        });
        valeurCurseur = h('output', { for: idCurseur, class: 'valeur-curseur' }, `${circuit.consigne} %`);
        curseur.addEventListener('input', () => {
            valeurCurseur.textContent = `${curseur.value} %`;
            curseur.setAttribute('aria-valuetext', `${curseur.value} %`);
        });
        // A drag ends with one change; arrow keys make one per step: the
        // last value of a burst is sent.
        curseur.addEventListener('change', () => {
            clearTimeout(minuterie);
            minuterie = setTimeout(() => {
                minuterie = null;
                commander(Number(curseur.value));
            }, 400);
        });
        commande = h('div', { class: 'curseur' },
            h('label', { for: idCurseur }, 'Consigne'), curseur, valeurCurseur);
    } else {
        interrupteur = h('button', { type: 'button', role: 'switch', class: 'interrupteur', 'aria-checked': 'false',
            'aria-label': `${circuit.nom} : marche ou arrêt` },
        h('span', { class: 'glissiere', 'aria-hidden': 'true' }), h('span', { class: 'mot' }));
        interrupteur.addEventListener('click', () => commander(circuit.consigne > 0 ? 0 : 100));
        commande = h('div', { class: 'interrupteur-ligne' }, interrupteur);
    }
    constater_consigne(circuit.id, circuit.consigne);
    const racine = h('div', { class: 'commande' }, commande, h('p', { class: 'retour' }, enVigueur, ' ', etatDemande), erreur);
    // Told of the store's news while the control is in the page.
    const observateur = () => {
        if (racine.isConnected) suivre_commande();
        else controles.get(circuit.id).delete(observateur);
    };
    if (!controles.has(circuit.id)) controles.set(circuit.id, new Set());
    controles.get(circuit.id).add(observateur);
    suivre_commande();
    return {
        racine,
        maj(nouveau) {
            circuit = nouveau;
            constater_consigne(circuit.id, circuit.consigne);
            dessiner();
        },
    };
}

function carte_circuit(circuit, famille, { seul = false } = {}) {
    const titre = h(seul ? 'h2' : 'h3', {}, circuit.nom);
    const etats = h('p', { class: 'etats' });
    const mesures = h('dl', { class: 'mesures' });
    const controle = controle_circuit(circuit, famille);
    const liens = h('p', { class: 'liens' },
        'Historique : ',
        lien_historique('circuits', circuit.id, famille, 'tension', 'tension'), ' · ',
        lien_historique('circuits', circuit.id, famille, 'intensite', 'intensité'), ' · ',
        lien_historique('circuits', circuit.id, famille, 'consigne', 'consigne'),
        seul ? null : [' · ', h('a', { href: `#/circuit/${famille}/${circuit.id}` }, 'commande')]);
    const racine = h('article', { class: 'carte', dataset: { id: circuit.id } }, titre, etats, mesures, controle.racine, liens);
    const maj = (c) => {
        titre.textContent = c.nom;
        remplacer(etats, pastille_circuit(c.etat), ' ', lien_alarmes('circuits', c.id, c.etat_events),
            c.etat_commande_carte !== 0 ? h('span', { class: 'pastille etat-2' }, 'carte de commande en défaut') : null,
            c.etat_systeme !== 0 ? h('span', { class: 'pastille etat-2' }, `système : ${c.etat_systeme}`) : null,
            c.mode_test !== 0 ? h('span', { class: 'pastille etat-1' }, 'mode test') : null);
        remplacer(mesures,
            ligne('Tension', `${nombre(c.tension, 1)} V`),
            ligne('Intensité', `${nombre(c.intensite, 2)} A`),
            c.frequence > 0 ? ligne('Fréquence', `${nombre(c.frequence, 1)} Hz`) : null);
        controle.maj(c);
    };
    maj(circuit);
    return { racine, maj };
}

// ---------------------------------------------------------------- batteries

function carte_batterie(batterie, famille) {
    const titre = h('h3', {}, batterie.nom);
    const etats = h('p', { class: 'etats' });
    const charge = h('div', { class: 'jauge' });
    const mesures = h('dl', { class: 'mesures' });
    const liens = h('p', { class: 'liens' },
        'Historique : ',
        lien_historique('batteries', batterie.id, famille, 'soc', 'charge'), ' · ',
        lien_historique('batteries', batterie.id, famille, 'tension', 'tension'), ' · ',
        h('a', { href: `#/energie/${batterie.id}?famille=${famille}&periode=1` }, 'énergie'));
    const racine = h('article', { class: 'carte', dataset: { id: batterie.id } }, titre, etats, charge, mesures, liens);
    const maj = (b) => {
        titre.textContent = b.nom;
        remplacer(etats, b.etat > 0 ? lien_alarmes('batteries', b.id, b.etat) : h('span', { class: 'pastille etat-0' }, 'aucune alarme'));
        remplacer(charge, h('span', { class: 'valeur' }, `${nombre(b.niveau, 0)} %`),
            barre(b.niveau, `État de charge de ${b.nom}`));
        remplacer(mesures,
            ligne('État de charge', `${nombre(b.niveau, 1)} %`),
            ligne('Tension', `${nombre(b.tension, 2)} V`),
            ligne('Tension nominale', `${nombre(b.tension_nominale, 0)} V`));
    };
    maj(batterie);
    return { racine, maj };
}

// ---------------------------------------------------------------- sensors

function carte_capteur(capteur, famille) {
    const titre = h('h3', {}, capteur.nom);
    const valeur = h('p', { class: 'valeur-capteur' });
    const etats = h('p', { class: 'etats' });
    const liens = h('p', { class: 'liens' }, lien_historique('capteurs', capteur.id, famille, null, 'Historique'));
    const racine = h('article', { class: 'carte', dataset: { id: capteur.id } }, titre, valeur, etats, liens);
    const maj = (c) => {
        titre.textContent = c.nom;
        racine.classList.toggle('perimee', c.obsolete);
        // A label ("Marche") or a coordinate is shown as the service wrote it.
        const texte = c.valeur_texte ? c.valeur : nombre_texte(c.valeur);
        remplacer(valeur, h('span', { class: c.valeur_texte ? 'libelle' : 'nombre' }, texte),
            c.unite ? h('span', { class: 'unite' }, ` ${c.unite}`) : null);
        remplacer(etats,
            c.obsolete ? h('span', { class: 'pastille perimee' }, 'valeur périmée') : null,
            lien_alarmes('capteurs', c.id, c.etat_events),
            c.etat_systeme !== 0 ? h('span', { class: 'pastille etat-2' }, `système : ${c.etat_systeme}`) : null);
    };
    maj(capteur);
    return { racine, maj };
}

// ---------------------------------------------------------------- tanks

// `fluide`: what the tank holds, as the Signal K map names it (undefined
// when the service does not say): the level's colour and word follow it.
function carte_reservoir(reservoir, famille, { fluide } = {}) {
    const titre = h('h3', {}, reservoir.nom);
    const etats = h('p', { class: 'etats' });
    const niveau = h('div', { class: 'jauge' });
    const details = h('dl', { class: 'mesures' });
    const liens = h('p', { class: 'liens' }, lien_historique('reservoirs', reservoir.id, famille, null, 'Historique'));
    const racine = h('article', { class: 'carte', dataset: { id: reservoir.id } }, titre, etats, niveau, details, liens);
    const maj = (r) => {
        titre.textContent = r.nom;
        // The level as the fluid judges it speaks for a tank without fault of
        // its own (so a nearly empty fresh-water tank is not "normal"), and
        // beside a fault when it calls for attention too.
        const jugement = etat_niveau(fluide, r.niveau);
        const motNiveau = jugement && (r.etat === 0 || jugement.etat > 0)
            ? h('span', { class: `pastille etat-${jugement.etat}` }, jugement.mot) : null;
        remplacer(etats, r.etat === 0 && motNiveau ? null : [pastille_etat(r.etat), ' '], motNiveau, ' ',
            lien_alarmes('reservoirs', r.id, r.etat_events),
            r.etat_entrees > 0 ? h('span', { class: 'pastille etat-2' }, 'entrée en défaut') : null);
        // The level is stored as a share of the tank (the Res_niveau quantity).
        const jauge = barre(r.niveau, `Niveau de ${r.nom}`);
        if (jugement) jauge.classList.add(`niveau-${jugement.etat}`);
        remplacer(niveau, h('span', { class: 'valeur' }, `${nombre(r.niveau, 0)} %`), jauge);
        // Capacities are stored in litres.
        remplacer(details, ligne('Niveau', `${nombre(r.niveau, 1)} %`), ligne('Capacité', `${nombre(r.capacite, 0)} L`));
    };
    maj(reservoir);
    return { racine, maj };
}

const FABRIQUES = {
    circuits: carte_circuit,
    batteries: carte_batterie,
    capteurs: carte_capteur,
    reservoirs: carte_reservoir,
};

// The card of `element`, of kind `type`, in family `famille`.
export function carte(type, element, famille, options) {
    return FABRIQUES[type](element, famille, options);
}
