// Extracts the OpenAPI descriptions of the Signal K v2 APIs this service
// serves (features, notifications, history) from the reference server's npm
// package into reference.json, which the v2 check validates answers against.
// The package cannot be installed whole from a lock file (some of its
// dependencies' ranges match no published version), so its tarball is read
// here, checked against the registry's integrity pinned below; the schemas
// the descriptions take from @signalk/server-api come from the version this
// directory's lock file pins.
//
//   node openapi/extraire.mjs signalk-server-2.32.0.tgz
//   (the tarball: npm pack signalk-server@2.32.0)

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const PAQUET = 'signalk-server@2.32.0';
const INTEGRITE = 'sha512-z9jEkY02zEoFY/MVObQR+HO/WpwOWlmQuL+vkMRlevQTA41gwVjHMfC6YBEF5QAkhTcmVBA0twiNsE0E/72Kqg==';
const FICHIERS = {
    discovery: ['package/dist/api/discovery/openApi.js', 'discoveryApiRecord'],
    notifications: ['package/dist/api/notifications/openApi.js', 'notificationsApiRecord'],
    history: ['package/dist/api/history/openApi.js', 'historyApiRecord'],
};

const ici = path.dirname(new URL(import.meta.url).pathname);
const archive = process.argv[2];
if (!archive) {
    console.error('usage: node openapi/extraire.mjs signalk-server-2.32.0.tgz');
    process.exit(2);
}
const integrite = `sha512-${createHash('sha512').update(fs.readFileSync(archive)).digest('base64')}`;
if (integrite !== INTEGRITE) {
    console.error(`${archive}: integrity ${integrite}, expected ${INTEGRITE} (${PAQUET})`);
    process.exit(1);
}

const dossier = fs.mkdtempSync(path.join(os.tmpdir(), 'signalk-openapi-'));
try {
    const utiles = [...Object.values(FICHIERS).map(([f]) => f), 'package/dist/api/openApiSchemas.js'];
    execFileSync('tar', ['-xzf', archive, '-C', dossier, ...utiles]);
    // The package's modules run with @signalk/server-api taken from this
    // directory's node_modules and their relative imports from the tarball.
    const requireIci = createRequire(path.join(ici, '..', 'package.json'));
    const charger = (fichier) => {
        const module = { exports: {} };
        const requireModule = (nom) =>
            nom.startsWith('.') ? charger(path.resolve(path.dirname(fichier), nom.endsWith('.js') ? nom : `${nom}.js`))
                : requireIci(nom);
        vm.runInThisContext(`(function (exports, require, module) {${fs.readFileSync(fichier, 'utf8')}\n})`)(
            module.exports, requireModule, module);
        return module.exports;
    };
    const reference = { source: { paquet: PAQUET, integrite: INTEGRITE,
        'server-api': JSON.parse(fs.readFileSync(path.join(ici, '..', 'node_modules', '@signalk', 'server-api',
            'package.json'), 'utf8')).version } };
    for (const [nom, [fichier, exporte]] of Object.entries(FICHIERS)) {
        const description = charger(path.join(dossier, fichier))[exporte].apiDoc;
        // The history's examples are dated at load time: dropped, so that
        // the file depends on the package alone.
        reference[nom] = JSON.parse(JSON.stringify(description, (cle, valeur) => (cle === 'example' && typeof valeur === 'string'
            && /^\d{4}-\d{2}-\d{2}T/.test(valeur) && valeur !== '2018-03-20T09:13:28Z' && valeur !== '2018-03-20T09:12:28Z'
            ? undefined : valeur)));
    }
    fs.writeFileSync(path.join(ici, 'reference.json'), `${JSON.stringify(reference, null, 2)}\n`);
    console.log(`reference.json written from ${PAQUET}`);
} finally {
    fs.rmSync(dossier, { recursive: true, force: true });
}
