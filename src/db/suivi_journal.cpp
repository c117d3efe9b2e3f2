#include "db/suivi_journal.h"

#include <QByteArray>
#include <QHash>
#include <QMetaObject>
#include <QRegularExpression>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include <mysql.h>
#include <mysqld_error.h>
#include <mariadb_rpl.h>

namespace {

// The server's heartbeat while the log is quiet: a read that outlasts it
// several times over (the client's read limit) means the server is gone.
constexpr unsigned int BATTEMENT_S = 1;
constexpr unsigned int DELAI_OUVERTURE_S = 2;
constexpr unsigned int DELAI_LECTURE_S = 4;
// The first attempt after a loss: a cut connection (a KILL, a restart of the
// server) is usually back within a second.
constexpr std::chrono::milliseconds REPRISE_APRES_PERTE{1000};

enum class Genre { Aucun, Injoignable, Reglage, Droit, Autre };

// Why the log is not followed.
struct Motif
{
    Genre genre = Genre::Aucun;
    QString texte;

    // What is logged once in a row: the server out of reach, whatever the
    // client library's words, or else the missing setting or right.
    QString cle() const { return genre == Genre::Injoignable ? QStringLiteral("injoignable") : texte; }
};

QString chaine(const MARIADB_STRING &s)
{
    return QString::fromUtf8(s.str, qsizetype(s.length));
}

QString erreur_client(MYSQL *mysql)
{
    return QString::fromUtf8(mysql_error(mysql));
}

// First row of `sql`; the reason when the statement fails (its error number
// in `numero`), an empty list when it gives no row.
Resultat<QStringList> premiere_ligne(MYSQL *mysql, const char *sql, unsigned int &numero)
{
    numero = 0;
    if (mysql_query(mysql, sql) != 0) {
        numero = mysql_errno(mysql);
        return Echec{erreur_client(mysql)};
    }
    MYSQL_RES *resultat = mysql_store_result(mysql);
    if (!resultat)
        return QStringList();
    QStringList valeurs;
    if (MYSQL_ROW ligne = mysql_fetch_row(resultat)) {
        for (unsigned int i = 0; i < mysql_num_fields(resultat); ++i)
            valeurs.append(ligne[i] ? QString::fromUtf8(ligne[i]) : QString());
    }
    mysql_free_result(resultat);
    return valeurs;
}

// A server id for this reading of the log: the server ends a dump when
// another one registers under its id, so every follower (several processes
// on one server, a follower started again) needs its own, and none may be
// the server's.
unsigned int identifiant_lecteur(unsigned int idServeur)
{
    static std::atomic<unsigned int> compteur{0};
    unsigned int id = (unsigned(::getpid()) & 0x3fffff) << 8 | (compteur.fetch_add(1) & 0xff);
    if (id == 0 || id == idServeur)
        id ^= 0x40000000;
    return id;
}

// What the statement of a QUERY event means for the transaction around it.
enum class Instruction { Debut, Fin, Neutre, Autre };

Instruction instruction(const QString &sql)
{
    const QString texte = sql.trimmed();
    if (texte.compare(QLatin1String("BEGIN"), Qt::CaseInsensitive) == 0)
        return Instruction::Debut;
    // A transaction rolled back is logged only for the rows of tables that
    // cannot roll back: those rows stay.
    if (texte.compare(QLatin1String("COMMIT"), Qt::CaseInsensitive) == 0
        || texte.compare(QLatin1String("ROLLBACK"), Qt::CaseInsensitive) == 0)
        return Instruction::Fin;
    for (const char *point : {"SAVEPOINT", "ROLLBACK TO", "RELEASE SAVEPOINT"}) {
        if (texte.startsWith(QLatin1String(point), Qt::CaseInsensitive))
            return Instruction::Neutre;
    }
    return Instruction::Autre;
}

// The tables that one transaction of the log changed in the service's
// database, as its events arrive. A transaction is a GTID event (or BEGIN),
// then table maps and row events, then its commit (XID, or COMMIT for tables
// that do not roll back); a statement logged as text (a DDL, TRUNCATE, a
// write in statement format) may have changed anything.
class Transaction
{
public:
    explicit Transaction(QString base) : base_(std::move(base)),
        mention_(QStringLiteral("(^|[^A-Za-z0-9_$])%1([^A-Za-z0-9_$]|$)")
                     .arg(QRegularExpression::escape(base_)),
                 QRegularExpression::CaseInsensitiveOption)
    {
    }

    // Gives the tables of the transaction that `evenement` ends: an empty
    // set for a change of everything; nothing while it goes on.
    std::optional<QSet<QString>> lire(const MARIADB_RPL_EVENT &evenement)
    {
        switch (evenement.event_type) {
        case GTID_EVENT:
            vider();
            groupe_ = !(evenement.event.gtid.flags & FL_STANDALONE);
            return std::nullopt;
        case TABLE_MAP_EVENT: {
            const auto &carte = evenement.event.table_map;
            // Another database's table is kept too, as not ours: a row event
            // of an unknown table would otherwise count as everything.
            tables_.insert(carte.table_id,
                           chaine(carte.database) == base_ ? chaine(carte.table) : QString());
            return std::nullopt;
        }
        case WRITE_ROWS_EVENT_V1:
        case UPDATE_ROWS_EVENT_V1:
        case DELETE_ROWS_EVENT_V1:
        case WRITE_ROWS_EVENT:
        case UPDATE_ROWS_EVENT:
        case DELETE_ROWS_EVENT:
        case WRITE_ROWS_COMPRESSED_EVENT_V1:
        case UPDATE_ROWS_COMPRESSED_EVENT_V1:
        case DELETE_ROWS_COMPRESSED_EVENT_V1:
        case WRITE_ROWS_COMPRESSED_EVENT:
        case UPDATE_ROWS_COMPRESSED_EVENT:
        case DELETE_ROWS_COMPRESSED_EVENT: {
            const auto table = tables_.constFind(evenement.event.rows.table_id);
            if (table == tables_.constEnd())
                tout_ = true;
            else if (!table->isEmpty())
                changees_.insert(*table);
            if (!groupe_ && (evenement.event.rows.flags & STMT_END_F))
                return finir();
            return std::nullopt;
        }
        case XID_EVENT:
            return finir();
        // An XA transaction's rows are logged at its PREPARE, and its end,
        // later, as a statement: that statement is a change of everything.
        case XA_PREPARE_LOG_EVENT:
            vider();
            return std::nullopt;
        case QUERY_EVENT:
        case QUERY_COMPRESSED_EVENT:
            return lire_instruction(evenement.event.query);
        default:
            return std::nullopt;
        }
    }

private:
    std::optional<QSet<QString>> lire_instruction(const st_mariadb_rpl_query_event &requete)
    {
        const QString sql = chaine(requete.statement);
        switch (instruction(sql)) {
        case Instruction::Debut:
            vider();
            groupe_ = true;
            return std::nullopt;
        case Instruction::Fin:
            return finir();
        case Instruction::Neutre:
            return std::nullopt;
        case Instruction::Autre:
            break;
        }
        // The session's current database, or the statement naming ours.
        if (chaine(requete.database) == base_ || sql.contains(mention_)
            || sql.startsWith(QLatin1String("XA "), Qt::CaseInsensitive))
            tout_ = true;
        if (!groupe_)
            return finir();
        return std::nullopt;
    }

    std::optional<QSet<QString>> finir()
    {
        std::optional<QSet<QString>> fin;
        if (tout_)
            fin.emplace();
        else if (!changees_.isEmpty())
            fin = changees_;
        vider();
        return fin;
    }

    void vider()
    {
        changees_.clear();
        tout_ = false;
        groupe_ = false;
    }

    const QString base_;
    const QRegularExpression mention_;
    // Table id -> name in the service's database (empty: another database).
    QHash<quint64, QString> tables_;
    QSet<QString> changees_;
    bool tout_ = false;
    bool groupe_ = false;
};

// Reads the log of `parametres`' server and database from its current
// position until it fails or `arret` is asked: `inscrire` is given the
// connection while it is open (null when it closes), `enCours` is called once
// the first events arrive, `signaler` at each committed transaction that
// changed the service's database. Gives why it ended.
Motif lire_journal(const ParametresBdd &parametres, const std::stop_token &arret,
                   const std::function<void(MYSQL *)> &inscrire, const std::function<void()> &enCours,
                   const std::function<void(const QSet<QString> &)> &signaler)
{
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql)
        return {Genre::Autre, QStringLiteral("mémoire épuisée")};
    const std::unique_ptr<MYSQL, void (*)(MYSQL *)> fermeture(mysql, [](MYSQL *m) { mysql_close(m); });
    // The limits of the service's own connection; the read limit also
    // covers the heartbeat's absence.
    const unsigned int ouverture = DELAI_OUVERTURE_S, lecture = DELAI_LECTURE_S;
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &ouverture);
    mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &lecture);
    mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &lecture);
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    // The socket as the client library's variable names it now (a test may
    // have pointed it at a server of its own after the library started).
    const QByteArray hote = parametres.hote.toUtf8();
    const QByteArray utilisateur = parametres.utilisateur.toUtf8();
    const QByteArray motDePasse = parametres.motDePasse.toUtf8();
    const QByteArray base = parametres.nom.toUtf8();
    const QByteArray socket = qgetenv("MYSQL_UNIX_PORT");
    if (!mysql_real_connect(mysql, hote.constData(), utilisateur.constData(), motDePasse.constData(),
                            base.constData(), 0, socket.isEmpty() ? nullptr : socket.constData(), 0))
        return {Genre::Injoignable, erreur_client(mysql)};
    inscrire(mysql);
    const std::unique_ptr<void, std::function<void(void *)>> desinscription(
        mysql, [&inscrire](void *) { inscrire(nullptr); });
    if (arret.stop_requested())
        return {};

    unsigned int numero = 0;
    const Resultat<QStringList> reglages =
        premiere_ligne(mysql, "SELECT @@GLOBAL.log_bin, @@GLOBAL.binlog_format, @@GLOBAL.server_id", numero);
    if (!reglages)
        return {Genre::Autre, reglages.echec()};
    if (reglages->value(0) != QLatin1String("1"))
        return {Genre::Reglage, QStringLiteral("le serveur n'écrit pas de journal binaire (log_bin = OFF)")};
    if (reglages->value(1) != QLatin1String("ROW"))
        return {Genre::Reglage, QStringLiteral("le journal binaire n'est pas écrit par lignes (binlog_format = %1, "
                                               "ROW attendu)")
                                    .arg(reglages->value(1))};

    const QString compte = QStringLiteral("le compte « %1 »").arg(parametres.utilisateur);
    const Resultat<QStringList> position = premiere_ligne(mysql, "SHOW BINLOG STATUS", numero);
    if (!position && numero == ER_SPECIFIC_ACCESS_DENIED_ERROR)
        return {Genre::Droit, compte + QStringLiteral(" n'a pas le droit BINLOG MONITOR (ni REPLICATION CLIENT)")};
    if (!position)
        return {Genre::Autre, position.echec()};
    if (position->size() < 2)
        return {Genre::Reglage, QStringLiteral("le serveur n'écrit pas de journal binaire (log_bin = OFF)")};

    // The reader takes the server's checksums and its own events (GTID
    // events, not their translation for old readers), and asks for a
    // heartbeat while the log is quiet.
    const QByteArray session = QStringLiteral("SET @master_binlog_checksum = @@GLOBAL.binlog_checksum, "
                                              "@mariadb_slave_capability = 4, @master_heartbeat_period = %1")
                                   .arg(quint64(BATTEMENT_S) * 1000000000ULL)
                                   .toUtf8();
    if (mysql_query(mysql, session.constData()) != 0)
        return {Genre::Autre, erreur_client(mysql)};

    const std::unique_ptr<MARIADB_RPL, void (*)(MARIADB_RPL *)> rpl(mariadb_rpl_init(mysql), mariadb_rpl_close);
    if (!rpl)
        return {Genre::Autre, erreur_client(mysql)};
    const QByteArray fichier = position->value(0).toUtf8();
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_FILENAME, fichier.constData(), size_t(fichier.size()));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_START, static_cast<unsigned long>(position->value(1).toULongLong()));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_SERVER_ID, identifiant_lecteur(reglages->value(2).toUInt()));
    mariadb_rpl_optionsv(rpl.get(), MARIADB_RPL_UNCOMPRESS, 1U);
    if (mariadb_rpl_open(rpl.get()) != 0)
        return {Genre::Autre, erreur_client(mysql)};

    Transaction transaction(parametres.nom);
    bool premier = true;
    MARIADB_RPL_EVENT *evenement = nullptr;
    while (!arret.stop_requested()) {
        MARIADB_RPL_EVENT *suivant = mariadb_rpl_fetch(rpl.get(), evenement);
        if (!suivant) {
            // The library freed the event it was given.
            if (arret.stop_requested())
                return {};
            if (mysql_errno(mysql) == ER_SPECIFIC_ACCESS_DENIED_ERROR)
                return {Genre::Droit, compte + QStringLiteral(" n'a pas le droit REPLICATION SLAVE")};
            QString texte = erreur_client(mysql);
            if (texte.isEmpty())
                texte = QString::fromUtf8(mariadb_rpl_error(rpl.get()));
            if (texte.isEmpty())
                texte = QStringLiteral("fin du journal envoyée par le serveur");
            return {premier ? Genre::Autre : Genre::Injoignable, texte};
        }
        evenement = suivant;
        if (std::exchange(premier, false))
            enCours();
        if (std::optional<QSet<QString>> tables = transaction.lire(*evenement))
            signaler(*tables);
    }
    mariadb_free_rpl_event(evenement);
    return {};
}

} // namespace

SuiviJournal::SuiviJournal(Changements &changements, const ParametresBdd &parametres,
                           std::chrono::milliseconds reprise, QObject *parent)
    : QObject(parent), changements_(changements), parametres_(parametres), reprise_(reprise)
{
}

SuiviJournal::~SuiviJournal()
{
    arreter();
}

void SuiviJournal::demarrer()
{
    if (fil_.joinable())
        return;
    fil_ = std::jthread([this](std::stop_token arret) { suivre(arret); });
}

void SuiviJournal::arreter()
{
    if (!fil_.joinable())
        return;
    fil_.request_stop();
    fil_.join();
    fil_ = std::jthread();
}

void SuiviJournal::suivre(std::stop_token arret)
{
    // A stop cuts the read under way: the connection's socket is shut down,
    // and the blocked read returns at once.
    std::stop_callback coupure(arret, [this] {
        std::lock_guard verrou(verrou_);
        if (connexion_)
            ::shutdown(int(mysql_get_socket(static_cast<MYSQL *>(connexion_))), SHUT_RDWR);
    });
    const auto inscrire = [this](MYSQL *mysql) {
        std::lock_guard verrou(verrou_);
        connexion_ = mysql;
    };
    // Told on the event loop, in the order read; dropped once the hub is gone.
    // The log lines go the same way, so that they follow the service's
    // start-up lines and come in order with what they announce.
    Changements *cible = &changements_;
    const auto dire = [cible](QtMsgType type, const QString &ligne) {
        QMetaObject::invokeMethod(cible, [type, ligne] {
            if (type == QtInfoMsg)
                qInfo("%s", qUtf8Printable(ligne));
            else
                qWarning("%s", qUtf8Printable(ligne));
        }, Qt::QueuedConnection);
    };
    const auto regler = [cible](bool etat) {
        QMetaObject::invokeMethod(cible, [cible, etat] { cible->regler_actif(etat); }, Qt::QueuedConnection);
    };
    const auto signaler = [cible](const QSet<QString> &tables) {
        QMetaObject::invokeMethod(cible, [cible, tables] { cible->signaler(tables); }, Qt::QueuedConnection);
    };

    bool actif = false;
    QString dernier;
    // After a loss, the server out of reach is tried again sooner, then less
    // and less often: a restart is usually over within seconds.
    std::chrono::milliseconds attenteApresPerte = reprise_;
    const QString intervalle = QString::number(double(reprise_.count()) / 1000.0);
    while (!arret.stop_requested()) {
        ++essais_;
        const Motif motif = lire_journal(parametres_, arret, inscrire, [&] {
            actif = true;
            dernier.clear();
            dire(QtInfoMsg, QStringLiteral("Journal binaire MariaDB suivi : chaque transaction validée est "
                                           "signalée aussitôt."));
            regler(true);
        }, signaler);
        if (arret.stop_requested())
            break;
        std::chrono::milliseconds attente = reprise_;
        if (actif) {
            actif = false;
            dire(QtWarningMsg, QStringLiteral("Journal binaire MariaDB perdu (%1) : lecture périodique de la "
                                              "base jusqu'à son retour.")
                                   .arg(motif.texte));
            regler(false);
            // The server out of reach is what follows a loss: said with it.
            dernier = Motif{Genre::Injoignable, {}}.cle();
            attenteApresPerte = std::min(reprise_, REPRISE_APRES_PERTE);
            attente = attenteApresPerte;
        } else if (motif.genre == Genre::Injoignable && attenteApresPerte < reprise_) {
            attenteApresPerte = std::min(reprise_, attenteApresPerte * 2);
            attente = attenteApresPerte;
        }
        if (!actif && motif.cle() != dernier) {
            dernier = motif.cle();
            dire(QtWarningMsg, QStringLiteral("Journal binaire MariaDB non suivi : %1 ; lecture périodique de "
                                              "la base, nouvel essai toutes les %2 s.")
                                   .arg(motif.texte, intervalle));
        }
        std::unique_lock verrou(verrou_);
        if (reveil_.wait_for(verrou, arret, attente, [] { return false; }) || arret.stop_requested())
            break;
    }
    if (actif)
        regler(false);
}
