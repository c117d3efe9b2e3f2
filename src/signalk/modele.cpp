#include "signalk/modele.h"

#include "signalk/notifications.h"

#include "db/requete.h"
#include "elements/codes.h"
#include "web/json.h"
#include "web/parametres.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>
#include <cmath>
#include <numbers>

namespace {

const QStringList FLUIDES = {QStringLiteral("freshWater"), QStringLiteral("wasteWater"), QStringLiteral("blackWater"),
                             QStringLiteral("fuel"),       QStringLiteral("lubrication"), QStringLiteral("liveWell"),
                             QStringLiteral("baitWell"),   QStringLiteral("gas"),         QStringLiteral("ballast")};

// Branches whose paths this server writes itself.
const QStringList RACINES_RESERVEES = {QStringLiteral("tidewell"), QStringLiteral("notifications")};

const QString PREFIXE_URN = QStringLiteral("urn:mrn:signalk:uuid:");

ReglagesSignalK &reglages_en_vigueur()
{
    static ReglagesSignalK reglages;
    return reglages;
}

// The form the standard's schema accepts for a vessel's uuid: version 4,
// RFC 4122 variant.
bool est_uuid_v4(const QString &texte)
{
    static const QRegularExpression forme(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return forme.match(texte).hasMatch();
}

// A version 4 UUID made from the machine's id rather than drawn at random:
// the vessel keeps its identity across restarts, and the id itself is not
// shown.
QString uuid_de_la_machine()
{
    QFile fichier(QStringLiteral("/etc/machine-id"));
    QByteArray id;
    if (fichier.open(QIODevice::ReadOnly))
        id = fichier.readAll().trimmed();
    if (id.isEmpty())
        return QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray octets =
        QCryptographicHash::hash(QByteArrayLiteral("tidewell_api signalk ") + id, QCryptographicHash::Sha256).left(16);
    octets[6] = char((octets[6] & 0x0f) | 0x40);
    octets[8] = char((octets[8] & 0x3f) | 0x80);
    return QUuid::fromRfc4122(octets).toString(QUuid::WithoutBraces);
}

// A stored unit and how its values become SI: value * facteur / diviseur +
// decalage (a division, so that 49.6 % gives 0.496 and not 0.49600000000000005).
struct ConversionSi
{
    const char *unite;
    double facteur;
    double diviseur;
    double decalage;
    const char *uniteSi;
};

constexpr ConversionSi CONVERSIONS[] = {
    {"°C", 1, 1, 273.15, "K"},       {"K", 1, 1, 0, "K"},
    {"%", 1, 100, 0, "ratio"},       {"bar", 1e5, 1, 0, "Pa"},
    {"mbar", 100, 1, 0, "Pa"},       {"hPa", 100, 1, 0, "Pa"},
    {"kPa", 1000, 1, 0, "Pa"},       {"Pa", 1, 1, 0, "Pa"},
    {"tr/min", 1, 60, 0, "Hz"},      {"rpm", 1, 60, 0, "Hz"},
    {"Hz", 1, 1, 0, "Hz"},           {"nd", 1852, 3600, 0, "m/s"},
    {"kn", 1852, 3600, 0, "m/s"},    {"km/h", 1, 3.6, 0, "m/s"},
    {"m/s", 1, 1, 0, "m/s"},         {"V", 1, 1, 0, "V"},
    {"A", 1, 1, 0, "A"},             {"W", 1, 1, 0, "W"},
    {"kW", 1000, 1, 0, "W"},         {"J", 1, 1, 0, "J"},
    {"Wh", 3600, 1, 0, "J"},         {"kWh", 3.6e6, 1, 0, "J"},
    {"s", 1, 1, 0, "s"},             {"min", 60, 1, 0, "s"},
    {"h", 3600, 1, 0, "s"},          {"m", 1, 1, 0, "m"},
    {"L", 1, 1000, 0, "m3"},         {"l", 1, 1000, 0, "m3"},
    {"m3", 1, 1, 0, "m3"},           {"°", std::numbers::pi, 180, 0, "rad"},
};

const ConversionSi *conversion_si(const QString &unite, int typeUnite)
{
    // The kind decides where the database says it: temperatures are stored
    // in Celsius and volumes in litres whatever their unit text.
    const QString texte = typeUnite == TYPE_UNITE_TEMPERATURE ? QStringLiteral("°C")
                          : typeUnite == TYPE_UNITE_VOLUME    ? QStringLiteral("L")
                                                              : unite.trimmed();
    for (const ConversionSi &conversion : CONVERSIONS) {
        if (texte == QString::fromUtf8(conversion.unite))
            return &conversion;
    }
    return nullptr;
}

// What a quantity's meta says: its SI unit (none for a boolean or a text),
// the schema's description of its path (our own words where the schema has
// none: switches, the service's branch) and its short name for a gauge.
struct GrandeurSk
{
    const char *unites;
    const char *description;
    const char *libelle;
};

constexpr GrandeurSk TENSION = {"V", "Voltage measured at or as close as possible to the device", "Tension"};
constexpr GrandeurSk COURANT = {"A", "Current flowing out (+ve) or in (-ve) to the device. Reversed for batteries "
                                     "(+ve = charging).", "Courant"};
constexpr GrandeurSk ETAT_CIRCUIT = {"", "Whether the circuit is switched on", "État"};
constexpr GrandeurSk VARIATION = {"ratio", "Dimming level of the circuit, 1 = 100%", "Variation"};
constexpr GrandeurSk TEMPERATURE_BATTERIE = {"K", "Temperature measured within or on the device", "Température"};
constexpr GrandeurSk CHARGE = {"ratio", "State of charge, 1 = 100%", "Charge"};
constexpr GrandeurSk SANTE = {"ratio", "State of Health, 1 = 100%", "Santé"};
constexpr GrandeurSk AUTONOMIE = {"s", "Time to discharge to discharge limit at current rate", "Autonomie"};
constexpr GrandeurSk NIVEAU = {"ratio", "Level of fluid in tank 0-100%", "Niveau"};
constexpr GrandeurSk CAPACITE = {"m3", "Total capacity", "Capacité"};
constexpr GrandeurSk UNITE_CAPTEUR = {"", "Unit of the sensor's reading", "Unité"};
// An element's name: a text, described as the schema describes the names of
// its group, in our words where the schema has no such group.
constexpr GrandeurSk NOM_APPAREIL = {"", "Unique ID of device (houseBattery, alternator, Generator, solar1, inverter, "
                                         "charger, combiner, etc.)", "Nom"};
constexpr GrandeurSk NOM_CIRCUIT = {"", "Name of the circuit", "Nom"};
constexpr GrandeurSk NOM_RESERVOIR = {"", "The name of the tank. Useful if multiple tanks of a certain type are on "
                                          "board", "Nom"};
constexpr GrandeurSk NOM_CAPTEUR = {"", "Name of the sensor", "Nom"};

// The schema's description of the paths a sensor is most often mapped to
// ("*": any one word, as the schema's own patterns); a sensor on another
// path is described by its name.
struct DescriptionSk
{
    const char *motif;
    const char *description;
};
constexpr DescriptionSk DESCRIPTIONS_CAPTEUR[] = {
    {"environment.outside.temperature", "Current outside air temperature"},
    {"environment.outside.dewPointTemperature", "Current outside dew point temperature"},
    {"environment.outside.pressure", "Current outside air ambient pressure"},
    {"environment.outside.relativeHumidity", "Current outside air relative humidity"},
    {"environment.outside.illuminance", "Current outside ambient light flux."},
    {"environment.inside.temperature", "Temperature"},
    {"environment.inside.pressure", "Pressure in zone"},
    {"environment.inside.relativeHumidity", "Relative humidity in zone"},
    {"environment.inside.dewPointTemperature", "Dewpoint in zone"},
    {"environment.inside.illuminance", "Illuminance in zone"},
    {"environment.inside.*.temperature", "Temperature"},
    {"environment.inside.*.pressure", "Pressure in zone"},
    {"environment.inside.*.relativeHumidity", "Relative humidity in zone"},
    {"environment.inside.*.dewPointTemperature", "Dewpoint in zone"},
    {"environment.inside.*.illuminance", "Illuminance in zone"},
    {"environment.water.temperature", "Current water temperature"},
    {"environment.water.salinity", "Water salinity"},
    {"environment.depth.belowKeel", "Depth below keel"},
    {"environment.depth.belowTransducer", "Depth below Transducer"},
    {"environment.depth.belowSurface", "Depth from surface"},
    {"propulsion.*.revolutions", "Engine revolutions (x60 for RPM)"},
    {"propulsion.*.temperature", "Engine temperature"},
    {"propulsion.*.oilTemperature", "Oil temperature"},
    {"propulsion.*.oilPressure", "Oil pressure"},
    {"propulsion.*.alternatorVoltage", "Alternator voltage"},
    {"propulsion.*.runTime", "Total running time for engine (Engine Hours in seconds)"},
    {"propulsion.*.coolantTemperature", "Coolant temperature"},
    {"propulsion.*.coolantPressure", "Coolant pressure"},
    {"propulsion.*.boostPressure", "Engine boost (turbo, supercharger) pressure"},
    {"propulsion.*.intakeManifoldTemperature", "Intake manifold temperature"},
    {"propulsion.*.exhaustTemperature", "Exhaust temperature"},
    {"propulsion.*.engineLoad", "Engine load ratio, 0<=ratio<=1, 1 is 100%"},
    {"propulsion.*.transmission.oilTemperature", "Oil temperature"},
    {"propulsion.*.transmission.oilPressure", "Oil pressure"},
    {"propulsion.*.fuel.pressure", "Fuel pressure"},
    {"propulsion.*.fuel.rate", "Fuel rate  of consumption"},
};

QString description_capteur(const QString &chemin, const QString &nom)
{
    const QStringList mots = chemin.split(QLatin1Char('.'));
    for (const DescriptionSk &entree : DESCRIPTIONS_CAPTEUR) {
        const QStringList motif = QString::fromLatin1(entree.motif).split(QLatin1Char('.'));
        if (motif.size() != mots.size())
            continue;
        bool pris = true;
        for (qsizetype i = 0; i < mots.size() && pris; ++i)
            pris = motif[i] == QLatin1StringView("*") || motif[i] == mots[i];
        if (pris)
            return QString::fromLatin1(entree.description);
    }
    return nom;
}

QJsonObject meta_grandeur(const char *unites, const QString &description, const QString &nomAffiche)
{
    QJsonObject meta{{QStringLiteral("description"), description}, {QStringLiteral("displayName"), nomAffiche}};
    if (unites && *unites)
        meta.insert(QStringLiteral("units"), QString::fromUtf8(unites));
    return meta;
}

// Collects the leaves of one kind; a NULL column gives no leaf, since the
// quantity is not measured there. Each element's name comes first, and
// names its quantities' meta.
class Recolte
{
public:
    void nom(const QString &chemin, const QVariant &nom, const GrandeurSk &grandeur)
    {
        nomCourant = nom.toString();
        feuilles.append({chemin + QStringLiteral(".name"), nomCourant, {}, true, meta(grandeur)});
    }
    void nombre(const QString &chemin, const GrandeurSk &grandeur, const QVariant &valeur, double facteur = 1,
                double diviseur = 1, double decalage = 0, const QDateTime &date = {})
    {
        nombre_decrit(chemin, meta(grandeur), valeur, facteur, diviseur, decalage, date);
    }
    void nombre_decrit(const QString &chemin, const QJsonObject &meta, const QVariant &valeur, double facteur = 1,
                       double diviseur = 1, double decalage = 0, const QDateTime &date = {})
    {
        if (valeur.isNull())
            return;
        // 18.87228 °C gives 292.02228 K, not 292.02227999999997.
        const double si = arrondi_nano(valeur.toDouble() * facteur / diviseur + decalage);
        if (std::isfinite(si))
            feuilles.append({chemin, si, date, false, meta});
    }
    void valeur(const QString &chemin, const QJsonValue &valeur, const QJsonObject &meta = {})
    {
        feuilles.append({chemin, valeur, {}, false, meta});
    }
    QJsonObject meta(const GrandeurSk &grandeur) const
    {
        return meta_grandeur(grandeur.unites, QString::fromUtf8(grandeur.description),
                             QString::fromUtf8(grandeur.libelle) + QStringLiteral(", ") + nomCourant);
    }

    QList<FeuilleSk> feuilles;
    QString nomCourant;
};

// The leaves of the rows of `requete`, each row handed to `ligne`, or the
// statement's failure.
template <typename Ligne>
Resultat<QList<FeuilleSk>> recolter(Resultat<QSqlQuery> requete, Ligne ligne)
{
    if (!requete)
        return Echec{requete.echec()};
    Recolte recolte;
    while (requete->next())
        ligne(*requete, recolte);
    return recolte.feuilles;
}

Resultat<QList<FeuilleSk>> relever_circuits()
{
    const QString sql = QStringLiteral(
        "SELECT Cle_primaire, Nom, Mode_commande, Consigne, Tension, Intensite FROM TB_Circuits ORDER BY Cle_primaire");
    return recolter(executer_requete(sql), [](const QSqlQuery &requete, Recolte &recolte) {
        const QString base = QStringLiteral("electrical.switches.") + requete.value(0).toString();
        const int consigne = requete.value(3).toInt();
        recolte.nom(base, requete.value(1), NOM_CIRCUIT);
        recolte.valeur(base + QStringLiteral(".state"), consigne > 0, recolte.meta(ETAT_CIRCUIT));
        if (requete.value(2).toInt() == MODE_COMMANDE_VARIATION)
            recolte.valeur(base + QStringLiteral(".dimmingLevel"), consigne / 100.0, recolte.meta(VARIATION));
        recolte.nombre(base + QStringLiteral(".voltage"), TENSION, requete.value(4));
        recolte.nombre(base + QStringLiteral(".current"), COURANT, requete.value(5));
    });
}

Resultat<QList<FeuilleSk>> relever_batteries()
{
    const QString sql =
        QStringLiteral("SELECT Cle_primaire, Nom, Tension, Courant_differentiel, Temperature, Soc, Soh, Autonomie "
                       "FROM TB_Batteries ORDER BY Cle_primaire");
    return recolter(executer_requete(sql), [](const QSqlQuery &requete, Recolte &recolte) {
        const QString base = QStringLiteral("electrical.batteries.") + requete.value(0).toString();
        recolte.nom(base, requete.value(1), NOM_APPAREIL);
        recolte.nombre(base + QStringLiteral(".voltage"), TENSION, requete.value(2));
        // Charge less discharge: positive while charging, as the standard has it.
        recolte.nombre(base + QStringLiteral(".current"), COURANT, requete.value(3));
        recolte.nombre(base + QStringLiteral(".temperature"), TEMPERATURE_BATTERIE, requete.value(4), 1, 1, 273.15);
        recolte.nombre(base + QStringLiteral(".capacity.stateOfCharge"), CHARGE, requete.value(5), 1, 100);
        recolte.nombre(base + QStringLiteral(".capacity.stateOfHealth"), SANTE, requete.value(6), 1, 100);
        recolte.nombre(base + QStringLiteral(".capacity.timeRemaining"), AUTONOMIE, requete.value(7), 3600);
    });
}

Resultat<QList<FeuilleSk>> relever_reservoirs()
{
    const CarteSignalK &carte = reglages_signalk().carte;
    const QString sql =
        QStringLiteral("SELECT Cle_primaire, Nom, Niveau, Capacite FROM TB_Reservoirs ORDER BY Cle_primaire");
    return recolter(executer_requete(sql), [&](const QSqlQuery &requete, Recolte &recolte) {
        const int cle = requete.value(0).toInt();
        const auto fluide = carte.fluides.constFind(cle);
        const QString base = (fluide != carte.fluides.cend() ? QStringLiteral("tanks.") + *fluide
                                                             : QStringLiteral("tidewell.tanks"))
                             + QLatin1Char('.') + QString::number(cle);
        recolte.nom(base, requete.value(1), NOM_RESERVOIR);
        recolte.nombre(base + QStringLiteral(".currentLevel"), NIVEAU, requete.value(2), 1, 100);
        recolte.nombre(base + QStringLiteral(".capacity"), CAPACITE, requete.value(3), 1, 1000); // litres
    });
}

Resultat<QList<FeuilleSk>> relever_capteurs()
{
    const CarteSignalK &carte = reglages_signalk().carte;
    // A bus-fed sensor's value is dated by its bus row.
    const QString sql = QStringLiteral(
        "SELECT C.Cle_primaire, C.Nom, C.Valeur, V.Unite, V.Conversion_unite, "
        "IF(C.Type_entrees=:typeNmea, (SELECT MAX(N.Date_maj) FROM TB_Nmea2000 N "
        "WHERE N.Pgn=SUBSTRING_INDEX(C.Entrees, ':', 1) AND N.Field=SUBSTRING_INDEX(C.Entrees, ':', -1)), NULL) "
        "FROM TB_Capteurs C LEFT JOIN TB_Variables V ON V.Cle_primaire=C.ID_Variable ORDER BY C.Cle_primaire");
    const QList<Liaison> liaisons = {{QStringLiteral(":typeNmea"), TYPE_ENTREES_NMEA}};
    return recolter(executer_requete(sql, liaisons), [&](const QSqlQuery &requete, Recolte &recolte) {
        const int cle = requete.value(0).toInt();
        const QString unite = requete.value(3).toString();
        const ConversionSi *conversion = conversion_si(unite, requete.value(4).toInt());
        const QDateTime date = requete.value(5).isNull() ? QDateTime() : date_utc(requete.value(5));
        const auto chemin = carte.chemins.constFind(cle);
        // A standard path holds SI values only: a sensor whose unit has no
        // known conversion stays in the service's own branch.
        const QString nom = requete.value(1).toString();
        if (chemin != carte.chemins.cend() && conversion) {
            recolte.nombre_decrit(*chemin, meta_grandeur(conversion->uniteSi, description_capteur(*chemin, nom), nom),
                                  requete.value(2),
                                  conversion->facteur, conversion->diviseur, conversion->decalage, date);
            return;
        }
        const QString base = QStringLiteral("tidewell.sensors.") + QString::number(cle);
        recolte.nom(base, requete.value(1), NOM_CAPTEUR);
        // Without a known conversion the reading is the stored number, in a
        // unit that is not SI: its meta names no unit.
        const QJsonObject metaLecture = meta_grandeur(conversion ? conversion->uniteSi : nullptr,
                                                      QStringLiteral("Reading of the sensor"), nom);
        if (conversion) {
            recolte.nombre_decrit(base + QStringLiteral(".reading"), metaLecture, requete.value(2),
                                  conversion->facteur, conversion->diviseur, conversion->decalage, date);
            recolte.valeur(base + QStringLiteral(".unit"), QString::fromUtf8(conversion->uniteSi),
                           recolte.meta(UNITE_CAPTEUR));
        } else {
            recolte.nombre_decrit(base + QStringLiteral(".reading"), metaLecture, requete.value(2), 1, 1, 0, date);
            recolte.valeur(base + QStringLiteral(".unit"), unite, recolte.meta(UNITE_CAPTEUR));
        }
    });
}

Resultat<QList<FeuilleSk>> relever_alarmes()
{
    // Every alarm event, raised or not: a client that saw it raised must
    // also see it return to normal.
    const QString sql = QStringLiteral(
        "SELECT Cle_primaire, Nom, Etat_test FROM TB_Events WHERE Validite=1 AND Alarme_source>0 ORDER BY Cle_primaire");
    return recolter(executer_requete(sql), [](const QSqlQuery &requete, Recolte &recolte) {
        // The value carries the notifications API's id and status, as the
        // apps that list the API in the features expect it on the stream too.
        const QString nom = requete.value(1).toString();
        recolte.valeur(QStringLiteral("notifications.tidewell.") + requete.value(0).toString(),
                       valeur_notification(requete.value(0).toInt(), nom, requete.value(2).toInt() == 1),
                       meta_grandeur(nullptr, QStringLiteral("Alarm event of the installation: ") + nom, nom));
    });
}

void inserer(QJsonObject &objet, QStringView chemin, const QJsonValue &valeur)
{
    const qsizetype point = chemin.indexOf(QLatin1Char('.'));
    const QString cle = chemin.left(point).toString();
    if (point < 0) {
        objet.insert(cle, valeur);
        return;
    }
    QJsonObject enfant = objet.value(cle).toObject();
    inserer(enfant, chemin.mid(point + 1), valeur);
    objet.insert(cle, enfant);
}

} // namespace

Resultat<CarteSignalK> lire_carte_signalk(const QString &chemin)
{
    QFile fichier(chemin);
    if (!fichier.open(QIODevice::ReadOnly | QIODevice::Text))
        return Echec{QStringLiteral("%1 : %2").arg(chemin, fichier.errorString())};
    static const QRegularExpression cheminSk(QStringLiteral("^[A-Za-z][A-Za-z0-9]*(\\.[A-Za-z0-9]+)+$"));
    CarteSignalK carte;
    QSet<QString> cheminsPris;
    int numero = 0;
    while (!fichier.atEnd()) {
        ++numero;
        QString ligne = QString::fromUtf8(fichier.readLine());
        if (const qsizetype commentaire = ligne.indexOf(QLatin1Char('#')); commentaire >= 0)
            ligne.truncate(commentaire);
        const QStringList mots = ligne.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (mots.isEmpty())
            continue;
        const auto refus = [&](const QString &raison) {
            return Echec{QStringLiteral("%1, ligne %2 : %3").arg(chemin).arg(numero).arg(raison)};
        };
        if (mots.size() != 3 || (mots[0] != QLatin1StringView("reservoir") && mots[0] != QLatin1StringView("capteur")))
            return refus(QStringLiteral("« reservoir <clé> <fluide> » ou « capteur <clé> <chemin> » attendu"));
        const std::optional<int> cle = entier_decimal(mots[1]);
        if (!cle || *cle <= 0)
            return refus(QStringLiteral("clé entière positive attendue"));
        if (mots[0] == QLatin1StringView("reservoir")) {
            if (!FLUIDES.contains(mots[2]))
                return refus(QStringLiteral("fluide inconnu (%1)").arg(FLUIDES.join(QStringLiteral(", "))));
            if (carte.fluides.contains(*cle))
                return refus(QStringLiteral("réservoir déjà nommé"));
            carte.fluides.insert(*cle, mots[2]);
            continue;
        }
        if (!cheminSk.match(mots[2]).hasMatch() || RACINES_RESERVEES.contains(mots[2].section(QLatin1Char('.'), 0, 0)))
            return refus(QStringLiteral("chemin Signal K invalide (mots de lettres et de chiffres séparés par des "
                                        "points, hors tidewell et notifications)"));
        if (carte.chemins.contains(*cle))
            return refus(QStringLiteral("capteur déjà nommé"));
        if (cheminsPris.contains(mots[2]))
            return refus(QStringLiteral("chemin déjà pris"));
        cheminsPris.insert(mots[2]);
        carte.chemins.insert(*cle, mots[2]);
    }
    return carte;
}

Resultat<> configurer_signalk()
{
    ReglagesSignalK reglages;
    const QString carte = qEnvironmentVariable("TIDEWELL_SIGNALK_MAP");
    if (!carte.isEmpty()) {
        Resultat<CarteSignalK> lue = lire_carte_signalk(carte);
        if (!lue)
            return Echec{lue.echec()};
        reglages.carte = std::move(*lue);
    }
    QString uuid = qEnvironmentVariable("TIDEWELL_SIGNALK_UUID").trimmed().toLower();
    if (uuid.startsWith(PREFIXE_URN))
        uuid.remove(0, PREFIXE_URN.size());
    if (uuid.isEmpty())
        uuid = uuid_de_la_machine();
    else if (!est_uuid_v4(uuid))
        return Echec{QStringLiteral("TIDEWELL_SIGNALK_UUID : UUID de version 4 attendu, reçu \"%1\"").arg(uuid)};
    reglages.uuid = PREFIXE_URN + uuid;
    definir_reglages_signalk(std::move(reglages));
    return {};
}

const ReglagesSignalK &reglages_signalk()
{
    ReglagesSignalK &reglages = reglages_en_vigueur();
    if (reglages.uuid.isEmpty())
        reglages.uuid = PREFIXE_URN + uuid_de_la_machine();
    return reglages;
}

void definir_reglages_signalk(ReglagesSignalK reglages)
{
    reglages_en_vigueur() = std::move(reglages);
}

QString contexte_signalk()
{
    return QStringLiteral("vessels.") + reglages_signalk().uuid;
}

Resultat<QList<FeuilleSk>> relever_branche(BrancheSk branche)
{
    switch (branche) {
    case BrancheSk::Circuits:
        return relever_circuits();
    case BrancheSk::Batteries:
        return relever_batteries();
    case BrancheSk::Capteurs:
        return relever_capteurs();
    case BrancheSk::Reservoirs:
        return relever_reservoirs();
    case BrancheSk::Alarmes:
        break;
    }
    return relever_alarmes();
}

QString horodatage_signalk(const QDateTime &date)
{
    return date.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject modele_complet(const QList<FeuilleSk> &feuilles, const QDateTime &lecture)
{
    const QString uuid = reglages_signalk().uuid;
    const QString horodatageLecture = horodatage_signalk(lecture);
    QJsonObject navire{{QStringLiteral("uuid"), uuid}};
    for (const FeuilleSk &feuille : feuilles) {
        // A name is a plain text in the model, with no room for its meta.
        if (feuille.identite) {
            inserer(navire, feuille.chemin, feuille.valeur);
            continue;
        }
        // The full model keeps the standard's notification value, which its
        // schema closes; the v2 API's "id" and "status" go with the stream's
        // deltas, where the apps read them, and so does the meta (and the
        // .../meta route).
        QJsonValue valeur = feuille.valeur;
        const bool estNotification = feuille.chemin.startsWith(QLatin1StringView("notifications."));
        if (estNotification) {
            QJsonObject notification = valeur.toObject();
            notification.remove(QStringLiteral("id"));
            notification.remove(QStringLiteral("status"));
            valeur = notification;
        }
        QJsonObject feuilleModele{{QStringLiteral("value"), valeur},
                                  {QStringLiteral("timestamp"),
                                   feuille.date.isValid() ? horodatage_signalk(feuille.date) : horodatageLecture},
                                  {QStringLiteral("$source"), SOURCE_SIGNALK}};
        if (!feuille.meta.isEmpty() && !estNotification)
            feuilleModele.insert(QStringLiteral("meta"), feuille.meta);
        inserer(navire, feuille.chemin, feuilleModele);
    }
    return QJsonObject{
        {QStringLiteral("version"), VERSION_SIGNALK},
        {QStringLiteral("self"), QStringLiteral("vessels.") + uuid},
        {QStringLiteral("vessels"), QJsonObject{{uuid, navire}}},
        {QStringLiteral("sources"),
         QJsonObject{{SOURCE_SIGNALK, QJsonObject{{QStringLiteral("label"), SOURCE_SIGNALK},
                                                  {QStringLiteral("type"), QStringLiteral("tidewell")}}}}},
    };
}

std::optional<FacteursSi> facteurs_si(const QString &unite, int typeUnite)
{
    const ConversionSi *conversion = conversion_si(unite, typeUnite);
    if (!conversion)
        return std::nullopt;
    return FacteursSi{conversion->facteur, conversion->diviseur, conversion->decalage};
}

double valeur_si(double valeur, const FacteursSi &facteurs)
{
    return arrondi_nano(valeur * facteurs.facteur / facteurs.diviseur + facteurs.decalage);
}
