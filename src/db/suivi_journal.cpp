#include "db/suivi_journal.h"

#include "db/dates_journal.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QRegularExpression>
#include <QtGlobal>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

std::span<const unsigned char> octets(const void *debut, size_t taille)
{
    if (!debut || taille == 0)
        return {};
    return {static_cast<const unsigned char *>(debut), taille};
}

std::span<const unsigned char> octets(const MARIADB_STRING &s)
{
    return octets(s.str, s.length);
}

// Opens `mysql` on `parametres`' server and database, with the limits of the
// service's own connection; the read limit also covers the heartbeat's
// absence while the log is quiet.
bool connecter(MYSQL *mysql, const ParametresBdd &parametres)
{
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
    return mysql_real_connect(mysql, hote.constData(), utilisateur.constData(), motDePasse.constData(),
                              base.constData(), 0, socket.isEmpty() ? nullptr : socket.constData(), 0);
}

using ColonnesDate = QHash<QString, ColonneDate>;

// The "Date" column (DATETIME or TIMESTAMP) of each table of the
// connection's database that has one, by the table's name. Read from the
// server rather than assumed: an installation's tables may order their
// columns otherwise, and the log's table maps name none of them.
Resultat<ColonnesDate> lire_colonnes_date(MYSQL *mysql)
{
    if (mysql_query(mysql, "SELECT TABLE_NAME, ORDINAL_POSITION, COLUMN_NAME, DATA_TYPE, DATETIME_PRECISION, "
                           "IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                           "ORDER BY TABLE_NAME, ORDINAL_POSITION")
        != 0)
        return Echec{erreur_client(mysql)};
    MYSQL_RES *resultat = mysql_store_result(mysql);
    if (!resultat)
        return Echec{erreur_client(mysql)};
    const std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES *)> liberation(resultat, mysql_free_result);
    if (mysql_num_fields(resultat) != 6)
        return Echec{QStringLiteral("colonnes inattendues")};

    ColonnesDate colonnes;
    QHash<QString, int> nombres;
    QSet<QString> desordre;
    while (MYSQL_ROW ligne = mysql_fetch_row(resultat)) {
        const auto texte = [&ligne](int i) { return ligne[i] ? QString::fromUtf8(ligne[i]) : QString(); };
        const QString table = texte(0);
        int &nombre = nombres[table];
        // Positions from 1 without a gap, as the table maps count them.
        if (texte(1).toInt() != ++nombre)
            desordre.insert(table);
        const QString type = texte(3);
        if (texte(2).compare(QLatin1String("Date"), Qt::CaseInsensitive) != 0
            || (type != QLatin1String("datetime") && type != QLatin1String("timestamp")))
            continue;
        ColonneDate colonne;
        colonne.position = nombre - 1;
        colonne.horodatage = type == QLatin1String("timestamp");
        colonne.decimales = texte(4).toInt();
        colonne.nulle = texte(5) == QLatin1String("YES");
        colonnes.insert(table, colonne);
    }
    if (mysql_errno(mysql) != 0)
        return Echec{erreur_client(mysql)};
    for (auto colonne = colonnes.begin(); colonne != colonnes.end();) {
        colonne->colonnes = nombres.value(colonne.key());
        if (desordre.contains(colonne.key()))
            colonne = colonnes.erase(colonne);
        else
            ++colonne;
    }
    return colonnes;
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

// Where the server's commits stand in its log: a file's name and an offset.
// Files are numbered in their names' extension ("mariadb-bin.000012").
struct PositionJournal
{
    QString fichier;
    quint64 position = 0;

    static quint64 numero(const QString &fichier)
    {
        return QStringView(fichier).sliced(fichier.lastIndexOf(QLatin1Char('.')) + 1).toULongLong();
    }
    bool atteint(const PositionJournal &autre) const
    {
        const quint64 a = numero(fichier), b = numero(autre.fichier);
        return a > b || (a == b && position >= autre.position);
    }
};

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

// What one committed transaction changed in the service's database: its
// tables (none: anything), and for those whose rows carry a "Date", the
// earliest one of the rows it wrote, changed or deleted.
struct Changement
{
    QSet<QString> tables;
    QHash<QString, QDateTime> premieresDates;
};

// The tables that one transaction of the log changed in the service's
// database, as its events arrive, with the earliest "Date" of their rows. A transaction is a GTID event (or BEGIN),
// then table maps and row events, then its commit (XID, or COMMIT for tables
// that do not roll back); a statement logged as text (a DDL, TRUNCATE, a
// write in statement format) may have changed anything.
class Transaction
{
public:
    // `colonnes`: the "Date" columns as the dump starts (none if they could
    // not be read); `relire` reads them again after a statement that may
    // have changed a table.
    Transaction(QString base, std::optional<ColonnesDate> colonnes,
                std::function<Resultat<ColonnesDate>()> relire)
        : base_(std::move(base)),
          mention_(QStringLiteral("(^|[^A-Za-z0-9_$])%1([^A-Za-z0-9_$]|$)").arg(QRegularExpression::escape(base_)),
                   QRegularExpression::CaseInsensitiveOption),
          colonnes_(colonnes.value_or(ColonnesDate())), perimees_(!colonnes), relire_(std::move(relire))
    {
    }

    // Gives what the transaction that `evenement` ends changed: no table
    // for a change of everything; nothing while it goes on.
    std::optional<Changement> lire(const MARIADB_RPL_EVENT &evenement)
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
            Table table;
            if (chaine(carte.database) == base_) {
                table.nom = chaine(carte.table);
                if (perimees_)
                    relire_colonnes();
                const auto colonne = colonnes_.constFind(table.nom);
                if (colonne != colonnes_.constEnd())
                    table.plan = PlanLignes::depuis_carte(
                        octets(carte.column_types), octets(carte.metadata),
                        octets(carte.null_indicator, (size_t(carte.column_count) + 7) / 8), *colonne);
            }
            tables_.insert(carte.table_id, table);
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
            const auto &lignes = evenement.event.rows;
            const auto table = tables_.constFind(lignes.table_id);
            if (table == tables_.constEnd())
                tout_ = true;
            else if (!table->nom.isEmpty()) {
                changees_.insert(table->nom);
                dater(*table, lignes);
            }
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
    // A table of the log's table maps: its name in the service's database
    // (empty: another database), and how to read its rows' dates.
    struct Table
    {
        QString nom;
        std::optional<PlanLignes> plan;
    };

    // Keeps the earliest date of a rows event's table; a table with one
    // event it cannot date has no date for the whole transaction.
    void dater(const Table &table, const st_mariadb_rpl_rows_event &lignes)
    {
        if (!table.plan || sansDate_.contains(table.nom)) {
            sansDate_.insert(table.nom);
            return;
        }
        const size_t octetsColonnes = (size_t(lignes.column_count) + 7) / 8;
        const bool modification = lignes.type == UPDATE_ROWS;
        const std::optional<QDateTime> date = table.plan->premiere_date(
            int(lignes.column_count), octets(lignes.column_bitmap, octetsColonnes),
            modification ? octets(lignes.column_update_bitmap, octetsColonnes) : std::span<const unsigned char>(),
            modification, octets(lignes.row_data, lignes.row_data_size));
        if (!date) {
            sansDate_.insert(table.nom);
            dates_.remove(table.nom);
            return;
        }
        const auto connue = dates_.find(table.nom);
        if (connue == dates_.end())
            dates_.insert(table.nom, *date);
        else if (*date < *connue)
            *connue = *date;
    }

    // After a statement that may have changed a table, the columns are read
    // again before a table map is read with them; until they are, no date.
    void relire_colonnes()
    {
        const auto maintenant = std::chrono::steady_clock::now();
        if (echecRelecture_ && maintenant - *echecRelecture_ < RELECTURE_APRES_ECHEC)
            return;
        colonnes_.clear();
        Resultat<ColonnesDate> colonnes = relire_();
        if (!colonnes) {
            echecRelecture_ = maintenant;
            return;
        }
        colonnes_ = std::move(*colonnes);
        perimees_ = false;
        echecRelecture_.reset();
    }

    std::optional<Changement> lire_instruction(const st_mariadb_rpl_query_event &requete)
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

    std::optional<Changement> finir()
    {
        std::optional<Changement> fin;
        if (tout_) {
            fin.emplace();
            perimees_ = true;
        } else if (!changees_.isEmpty()) {
            fin = Changement{changees_, dates_};
        }
        vider();
        return fin;
    }

    void vider()
    {
        changees_.clear();
        dates_.clear();
        sansDate_.clear();
        tout_ = false;
        groupe_ = false;
    }

    const QString base_;
    const QRegularExpression mention_;
    static constexpr std::chrono::seconds RELECTURE_APRES_ECHEC{5};

    QHash<quint64, Table> tables_;
    QSet<QString> changees_;
    QHash<QString, QDateTime> dates_;
    QSet<QString> sansDate_;
    bool tout_ = false;
    bool groupe_ = false;
    ColonnesDate colonnes_;
    bool perimees_ = false;
    std::optional<std::chrono::steady_clock::time_point> echecRelecture_;
    const std::function<Resultat<ColonnesDate>()> relire_;
};

// The server hands a transaction's events to the log's readers as soon as
// they are written, and makes the transaction visible to the other sessions a
// moment later, as its commit in the storage engine follows the log's write:
// a read told of the commit at once may still find the table without it. The
// server's "Binlog_snapshot_file" and "Binlog_snapshot_position", outside a
// snapshot of the session's own, are the end of the last commit made
// visible. The witness tells each transaction it is given once they reach its
// end, in order, on a thread and a connection of its own, so that the log's
// reading goes on meanwhile and a statement logged once done (a DDL) is not
// held behind a commit.
class Temoin
{
public:
    Temoin(const ParametresBdd &parametres, std::function<void(const Changement &)> signaler)
        : parametres_(parametres), signaler_(std::move(signaler))
    {
        fil_ = std::jthread([this](std::stop_token arret) { servir(arret); });
    }
    // What is still waiting is told at once: the log's end, which stops the
    // witness, is followed by a change of everything anyway.
    ~Temoin()
    {
        fil_.request_stop();
        fil_.join();
        for (const auto &[fin, changement] : std::as_const(file_))
            signaler_(changement);
    }
    Temoin(const Temoin &) = delete;
    Temoin &operator=(const Temoin &) = delete;

    void confier(const PositionJournal &fin, const Changement &changement)
    {
        {
            std::lock_guard verrou(verrou_);
            file_.append({fin, changement});
        }
        reveil_.notify_one();
    }

private:
    // Returns once `fin` is visible, the stop is asked, or after
    // ATTENTE_MAX: a commit the witness cannot confirm (the server out of
    // reach, a position it does not give) is told all the same, and what a
    // read then missed is found by the engine's safety sums.
    static constexpr std::chrono::seconds ATTENTE_MAX{2};
    static constexpr std::chrono::microseconds PAUSE_MAX{2000};

    void servir(const std::stop_token &arret)
    {
        // Connected before the first commit, which would otherwise wait for
        // the connection too.
        lire();
        while (true) {
            std::pair<PositionJournal, Changement> suivant;
            {
                std::unique_lock verrou(verrou_);
                if (!reveil_.wait(verrou, arret, [this] { return !file_.isEmpty(); }))
                    return;
                suivant = file_.constFirst();
            }
            attendre(suivant.first, arret);
            if (arret.stop_requested())
                return;
            {
                std::lock_guard verrou(verrou_);
                file_.removeFirst();
            }
            signaler_(suivant.second);
        }
    }

    void attendre(const PositionJournal &fin, const std::stop_token &arret)
    {
        if (vu_.atteint(fin))
            return;
        const auto limite = std::chrono::steady_clock::now() + ATTENTE_MAX;
        std::chrono::microseconds pause{50};
        while (!arret.stop_requested() && lire() && !vu_.atteint(fin) && std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, PAUSE_MAX);
        }
    }

    // Takes the server's visible position; false if it cannot (connected
    // again at the next attempt).
    bool lire()
    {
        if (!mysql_) {
            mysql_.reset(mysql_init(nullptr));
            if (!mysql_ || !connecter(mysql_.get(), parametres_)) {
                mysql_.reset();
                return false;
            }
        }
        if (mysql_query(mysql_.get(), "SHOW STATUS LIKE 'Binlog\\_snapshot\\_%'") != 0) {
            mysql_.reset();
            return false;
        }
        MYSQL_RES *resultat = mysql_store_result(mysql_.get());
        if (!resultat) {
            mysql_.reset();
            return false;
        }
        PositionJournal vu;
        while (MYSQL_ROW ligne = mysql_fetch_row(resultat)) {
            if (!ligne[0] || !ligne[1])
                continue;
            if (qstricmp(ligne[0], "Binlog_snapshot_file") == 0)
                vu.fichier = QString::fromUtf8(ligne[1]);
            else if (qstricmp(ligne[0], "Binlog_snapshot_position") == 0)
                vu.position = QByteArray(ligne[1]).toULongLong();
        }
        mysql_free_result(resultat);
        if (vu.fichier.isEmpty())
            return false;
        vu_ = vu;
        return true;
    }

    const ParametresBdd parametres_;
    const std::function<void(const Changement &)> signaler_;
    std::unique_ptr<MYSQL, void (*)(MYSQL *)> mysql_{nullptr, [](MYSQL *m) { mysql_close(m); }};
    PositionJournal vu_;
    std::mutex verrou_;
    std::condition_variable_any reveil_;
    QList<std::pair<PositionJournal, Changement>> file_;
    std::jthread fil_;
};

// Reads the log of `parametres`' server and database from its current
// position until it fails or `arret` is asked: `inscrire` is given the
// connection while it is open (null when it closes), `enCours` is called once
// the first events arrive, `signaler` at each committed transaction that
// changed the service's database, once other sessions can read it, and
// `annoncer` before, with its tables, for a commit the log sends earlier than
// that. Gives why it ended.
Motif lire_journal(const ParametresBdd &parametres, const std::stop_token &arret,
                   const std::function<void(MYSQL *)> &inscrire, const std::function<void()> &enCours,
                   const std::function<void(const QSet<QString> &)> &annoncer,
                   const std::function<void(const Changement &)> &signaler)
{
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql)
        return {Genre::Autre, QStringLiteral("mémoire épuisée")};
    const std::unique_ptr<MYSQL, void (*)(MYSQL *)> fermeture(mysql, [](MYSQL *m) { mysql_close(m); });
    if (!connecter(mysql, parametres))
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
    // Where each table keeps its "Date", as the dump starts; read again, on
    // a connection of the moment, after a statement that may change a table.
    Resultat<ColonnesDate> colonnes = lire_colonnes_date(mysql);
    const auto relire = [&parametres]() -> Resultat<ColonnesDate> {
        MYSQL *autre = mysql_init(nullptr);
        if (!autre)
            return Echec{QStringLiteral("mémoire épuisée")};
        const std::unique_ptr<MYSQL, void (*)(MYSQL *)> fermeture(autre, [](MYSQL *m) { mysql_close(m); });
        if (!connecter(autre, parametres))
            return Echec{erreur_client(autre)};
        return lire_colonnes_date(autre);
    };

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

    Transaction transaction(parametres.nom, colonnes ? std::optional(std::move(*colonnes)) : std::nullopt, relire);
    Temoin temoin(parametres, signaler);
    PositionJournal lue{position->value(0), 0};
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
        if (evenement->event_type == ROTATE_EVENT)
            lue.fichier = chaine(evenement->event.rotate.filename);
        if (std::optional<Changement> changement = transaction.lire(*evenement)) {
            // Only a commit in two phases (XID) is logged before it is
            // visible; a statement logged as text (a DDL) or a write to a
            // table without transactions is logged once done. The commit's
            // tables are announced at once: what was read of them until it
            // is told may be stale.
            if (evenement->event_type == XID_EVENT) {
                lue.position = evenement->next_event_pos;
                annoncer(changement->tables);
                temoin.confier(lue, *changement);
            } else {
                signaler(*changement);
            }
        }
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
    const auto annoncer = [cible](const QSet<QString> &tables) {
        QMetaObject::invokeMethod(cible, [cible, tables] { cible->annoncer(tables); }, Qt::QueuedConnection);
    };
    const auto signaler = [cible](const Changement &changement) {
        QMetaObject::invokeMethod(cible, [cible, changement] {
            cible->signaler(changement.tables, changement.premieresDates);
        }, Qt::QueuedConnection);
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
        }, annoncer, signaler);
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
