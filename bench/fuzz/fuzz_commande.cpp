// The body of a circuit command: a body the reading accepts asks only for
// whole numbers within bounds, it reads back the same when written in its
// plain form, and a refusal always carries one of the known messages.
#include "elements/commande.h"
#include "exiger.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace {

// The value under `cle` is a whole JSON number within the signed 32-bit range.
bool entier(const QJsonObject &objet, const QString &cle)
{
    const QJsonValue valeur = objet.value(cle);
    if (!valeur.isDouble())
        return false;
    const double nombre = valeur.toDouble();
    return std::isfinite(nombre) && std::trunc(nombre) == nombre && nombre >= std::numeric_limits<int>::min()
        && nombre <= std::numeric_limits<int>::max();
}

QByteArray forme_simple(const CommandeCircuit &commande)
{
    QJsonObject objet;
    if (commande.consigne)
        objet.insert(QStringLiteral("consigne"), *commande.consigne);
    if (commande.ancienneConsigne)
        objet.insert(QStringLiteral("old_consigne"), *commande.ancienneConsigne);
    if (commande.mode)
        objet.insert(QStringLiteral("validation_cdes_events"), *commande.mode);
    return QJsonDocument(objet).toJson(QJsonDocument::Compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QByteArray corps(reinterpret_cast<const char *>(donnees), qsizetype(taille));
    const Resultat<CommandeCircuit> lecture = lire_commande_circuit(corps);

    if (!lecture) {
        const QString *refus = &lecture.echec();
        EXIGER(*refus == QStringLiteral("corps de requête JSON invalide")
               || *refus == QStringLiteral("aucun champ reconnu (attendu : consigne, validation_cdes_events)")
               || *refus == QStringLiteral("valeur invalide pour 'consigne' (nombre entier attendu)")
               || *refus == QStringLiteral("valeur invalide pour 'old_consigne' (nombre entier attendu)")
               || *refus == QStringLiteral("valeur invalide pour 'validation_cdes_events' (nombre entier attendu)"));
        return 0;
    }

    const CommandeCircuit &commande = *lecture;
    EXIGER(commande.consigne || commande.mode);
    EXIGER(!commande.ancienneConsigne || commande.consigne);
    EXIGER(!commande.consigne || (*commande.consigne >= 0 && *commande.consigne <= 100));
    EXIGER(!commande.mode || *commande.mode == 0 || *commande.mode == 1);

    // Never a non-integer: every key the command uses held a whole number.
    const QJsonObject objet = QJsonDocument::fromJson(corps).object();
    EXIGER(!commande.consigne || entier(objet, QStringLiteral("consigne")));
    EXIGER(!commande.ancienneConsigne || entier(objet, QStringLiteral("old_consigne")));
    EXIGER(!commande.mode || entier(objet, QStringLiteral("validation_cdes_events")));

    const Resultat<CommandeCircuit> relue = lire_commande_circuit(forme_simple(commande));
    const CommandeCircuit *encore = relue ? &*relue : nullptr;
    EXIGER(encore && encore->consigne == commande.consigne && encore->ancienneConsigne == commande.ancienneConsigne
           && encore->mode == commande.mode);
    return 0;
}
