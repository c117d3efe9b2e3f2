// Backups: the archives with their sizes, download, deletion after
// confirmation, and the request for a new backup.

import { chemin, envoyer, lire } from './api.js';
import { boite_erreur, confirmer, h, nombre, proposer_fichier, remplacer, taille, texte_erreur } from './outils.js';

// The moment the backup producer wrote in the name ("<id>_YYMMDD_HHMMSS_<hash>"),
// as it wrote it.
function date_archive(nom) {
    const [, a, m, j, hh, mm, ss] = /^[0-9A-Fa-f]{12}_(\d\d)(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)_/.exec(nom) ?? [];
    return a ? h('small', { class: 'date-archive' }, `du ${j}/${m}/20${a} à ${hh}:${mm}:${ss}`) : null;
}

export async function afficher(conteneur, { signal }) {
    const message = h('p', { class: 'message', role: 'status' });
    const corps = h('div', {});
    const demander = h('button', { type: 'button', class: 'principal' }, 'Demander une sauvegarde');

    const annoncer = (texte, erreur = false) => {
        message.textContent = texte;
        message.classList.toggle('erreur', erreur);
    };

    async function recharger() {
        const reponse = await lire(chemin('archives'), signal);
        signal.throwIfAborted();
        if (reponse.archives.length === 0) {
            remplacer(corps, h('p', { class: 'vide' }, 'Aucune archive.'));
            return;
        }
        remplacer(corps, h('table', { class: 'archives' },
            h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Archive'), h('th', { scope: 'col' }, 'Taille'),
                h('th', { scope: 'col' }, h('span', { class: 'visuellement-cache' }, 'Actions')))),
            h('tbody', {}, reponse.archives.map((archive) => h('tr', { dataset: { nom: archive.nom } },
                h('td', {}, h('span', { class: 'nom-archive' }, archive.nom), date_archive(archive.nom)),
                h('td', { title: `${nombre(archive.taille, 0)} octets` }, taille(archive.taille)),
                h('td', {}, h('div', { class: 'actions' },
                    h('button', { type: 'button', onclick: () => telecharger(archive.nom) }, 'Télécharger'),
                    h('button', { type: 'button', class: 'danger', onclick: () => supprimer(archive.nom) }, 'Supprimer'))))))));
    }

    // Through fetch rather than a plain link: the route may need the token.
    async function telecharger(nom) {
        annoncer(`Téléchargement de ${nom}…`);
        try {
            const reponse = await envoyer('GET', chemin(`archives/${encodeURIComponent(nom)}`), { signal });
            proposer_fichier(nom, await reponse.blob());
            annoncer(`${nom} téléchargée.`);
        } catch (e) {
            if (e.name !== 'AbortError') annoncer(texte_erreur(e), true);
        }
    }

    async function supprimer(nom) {
        if (!(await confirmer(`Supprimer définitivement l'archive ${nom} ?`, 'Supprimer'))) return;
        try {
            await envoyer('DELETE', chemin(`archives/${encodeURIComponent(nom)}`), { signal });
            annoncer(`${nom} supprimée.`);
            await recharger();
        } catch (e) {
            if (e.name !== 'AbortError') annoncer(texte_erreur(e), true);
        }
    }

    demander.addEventListener('click', async () => {
        demander.disabled = true;
        try {
            await envoyer('POST', chemin('archives/demande'), { signal });
            annoncer('Sauvegarde demandée : la nouvelle archive apparaîtra ici quand elle sera prête.');
        } catch (e) {
            if (e.name !== 'AbortError') annoncer(texte_erreur(e), true);
        } finally {
            demander.disabled = false;
        }
    });

    remplacer(conteneur, h('h1', {}, 'Sauvegardes'), h('p', { class: 'actions' }, demander), message, corps);
    try {
        await recharger();
    } catch (e) {
        if (e.name === 'AbortError') throw e;
        remplacer(corps, boite_erreur(e));
    }
    return undefined;
}
