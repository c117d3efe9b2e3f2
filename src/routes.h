#pragma once

class QHttpServer;

// Registers the service's routes on `serveur`, in table order: the router
// hands a request to the first rule whose path and method set match. Used by
// main and by the tests, so both serve exactly the same table.
void enregistrer_routes(QHttpServer &serveur);
