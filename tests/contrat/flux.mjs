// Checks live feed messages against the JSON Schemas of docs/flux.md.
//
//   node flux.mjs --description docs/flux.md --messages FILE [--api docs/openapi.yaml]
//
// FILE holds one message of the service per line (what tst_flux's clients
// received). The description's schemas are its ```json blocks whose "$id"
// starts with "urn:tidewell:flux:"; a snapshot's "donnees" and a change's
// objects refer to the GET answers of docs/openapi.yaml by the names
// "urn:tidewell:api:<...>", which this script builds from that description,
// so that the objects have one description. Every message is checked against
// the schema of its "type"; the description's examples (its other ```json
// blocks with a "type") are checked too. Fails on a message that its schema
// refuses, on an unknown type, and on a type of the service that no message
// had, so neither side can drift unseen.

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import fs from 'node:fs';
import path from 'node:path';
import * as commun from '../support/service.mjs';

const options = commun.lire_options(['description', 'messages'], ['api']);
const api = options.api ?? path.join(path.dirname(options.description), 'openapi.yaml');

const PREFIXE = 'urn:tidewell:flux:';
const blocs = [...fs.readFileSync(options.description, 'utf8').matchAll(/```json\n([\s\S]*?)```/g)].map((m, i) => {
    try {
        return JSON.parse(m[1]);
    } catch (e) {
        console.error(`${options.description}: json block ${i + 1}: ${e.message}`);
        process.exit(1);
    }
});
const schemas = blocs.filter((b) => typeof b.$id === 'string' && b.$id.startsWith(PREFIXE));
const exemples = blocs.filter((b) => !schemas.includes(b) && typeof b.type === 'string');

// The GET answers of the routes the feed follows: 200 or 500.
const description = await SwaggerParser.dereference(api);
const reponse = (chemin, statut) => description.paths[chemin].get.responses[statut].content['text/plain'].schema;
const reponses = {
    familles: ['/elements/familles', 'familles'],
    elements: ['/elements', 'elements'],
    alertes: ['/alertes', 'evenements'],
};
const ajv = new Ajv2020({ strict: false, allErrors: true });
const objets = { familles: 'famille', elements: 'element', alertes: 'evenement' };
for (const [nom, [chemin, cle]] of Object.entries(reponses)) {
    const succes = reponse(chemin, '200');
    ajv.addSchema({ $id: `urn:tidewell:api:${nom}`, oneOf: [succes, reponse(chemin, '500')] });
    ajv.addSchema({ $id: `urn:tidewell:api:${objets[nom]}`, ...succes.properties[cle].items });
}
// The boat at a glance is one object, sent whole.
ajv.addSchema({ $id: 'urn:tidewell:api:bord', oneOf: [reponse('/elements/bord', '200'), reponse('/elements/bord', '500')] });
for (const schema of schemas) ajv.addSchema(schema);

const parType = new Map();
for (const schema of schemas) {
    const [sens, type] = schema.$id.slice(PREFIXE.length).split(':');
    if ((sens === 'service' || sens === 'client') && type) parType.set(type, { sens, id: schema.$id });
}
if (![...parType.values()].some((s) => s.sens === 'service')) {
    console.error(`${options.description}: no schema "${PREFIXE}service:<type>"`);
    process.exit(1);
}

const fautes = [];
function verifier(message, origine) {
    const schema = parType.get(message?.type);
    if (!schema) {
        fautes.push(`${origine}: no schema for type ${JSON.stringify(message?.type)}`);
        return null;
    }
    const valider = ajv.getSchema(schema.id);
    if (!valider(message))
        fautes.push(`${origine}: ${ajv.errorsText(valider.errors, { dataVar: 'message' })}\n    ${JSON.stringify(message).slice(0, 400)}`);
    return schema;
}

exemples.forEach((exemple, i) => verifier(exemple, `${options.description}: example ${i + 1}`));

const vus = new Set();
const lignes = fs.readFileSync(options.messages, 'utf8').split('\n').filter((l) => l.length > 0);
lignes.forEach((ligne, i) => {
    let message;
    try {
        message = JSON.parse(ligne);
    } catch (e) {
        fautes.push(`message ${i + 1}: not JSON: ${e.message}`);
        return;
    }
    const schema = verifier(message, `message ${i + 1}`);
    if (schema?.sens === 'client') fautes.push(`message ${i + 1}: a client's request type from the service`);
    if (schema) vus.add(message.type);
});
for (const [type, schema] of parType) {
    if (schema.sens === 'service' && !vus.has(type)) fautes.push(`no message of type "${type}" was checked`);
}

if (fautes.length > 0) {
    console.error(fautes.slice(0, 30).join('\n'));
    if (fautes.length > 30) console.error(`... and ${fautes.length - 30} more`);
    process.exit(1);
}
console.log(`${lignes.length} messages and ${exemples.length} examples match ${options.description}`);
