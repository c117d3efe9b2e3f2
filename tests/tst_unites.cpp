/*
 * Table-driven QtTest checks of the unit helpers: volume and temperature conversion by unit code,
 * unit symbols, latitude and longitude written as degrees and decimal minutes, and the words that
 * name source types. QtTest feeds each `_data` slot's rows to its matching test slot through
 * QFETCH. In the conversion, symbol and coordinate tables, a bool column picks which of two
 * functions a row exercises. Unknown codes are expected to leave the value unchanged or to fall
 * back to the litre or Celsius symbol.
 */
#include "elements/codes.h"
#include "elements/unites.h"

#include <QtTest>

class TestUnites : public QObject
{
    Q_OBJECT

private slots:
    void conversions_data();
    void conversions();
    void symboles_data();
    void symboles();
    void coordonnees_data();
    void coordonnees();
    void mots_de_type_data();
    void mots_de_type();
};

void TestUnites::conversions_data()
{
    QTest::addColumn<bool>("volume");
    QTest::addColumn<double>("valeur");
    QTest::addColumn<int>("unite");
    QTest::addColumn<double>("attendu");

    // One gallon of litres divides to exactly 1 (no rounded reciprocal).
    QTest::newRow("US gallon exact") << true << 3.785411784 << UNITE_VOLUME_US_GALLONS << 1.0;
    QTest::newRow("imperial gallon exact") << true << 4.54609 << UNITE_VOLUME_IMP_GALLONS << 1.0;
    QTest::newRow("100 l en US") << true << 100.0 << UNITE_VOLUME_US_GALLONS << 100 / 3.785411784;
    QTest::newRow("litres") << true << 10.0 << UNITE_VOLUME_LITRES << 10.0;
    // Codes with no unit, such as 5 here or -1 below, must return the litres unchanged.
    QTest::newRow("volume code inconnu") << true << 10.0 << 5 << 10.0;
    QTest::newRow("volume code negatif") << true << 10.0 << -1 << 10.0;
    // Fahrenheit is C × 9/5 + 32, so 100 gives 180 + 32 = 212.
    QTest::newRow("100 C en F") << false << 100.0 << UNITE_TEMPERATURE_FAHRENHEIT << 212.0;
    // At -40 the two scales meet: -72 + 32 = -40.
    QTest::newRow("-40 C en F") << false << -40.0 << UNITE_TEMPERATURE_FAHRENHEIT << -40.0;
    QTest::newRow("celsius") << false << 21.5 << UNITE_TEMPERATURE_CELSIUS << 21.5;
    // An unknown temperature code leaves the Celsius value as it is.
    QTest::newRow("temperature code inconnu") << false << 21.5 << 7 << 21.5;
}

void TestUnites::conversions()
{
    QFETCH(bool, volume);
    QFETCH(double, valeur);
    QFETCH(int, unite);
    QFETCH(double, attendu);
    // A single table covers both converters, and the bool column chooses which one is called.
    const double obtenu = volume ? conversion_volume(valeur, unite) : conversion_temperature(valeur, unite);
    QCOMPARE(obtenu, attendu); // exact: no tolerance
}

void TestUnites::symboles_data()
{
    QTest::addColumn<bool>("volume");
    QTest::addColumn<int>("unite");
    QTest::addColumn<QString>("attendu");

    QTest::newRow("litres") << true << UNITE_VOLUME_LITRES << QStringLiteral("lit.");
    QTest::newRow("US") << true << UNITE_VOLUME_US_GALLONS << QStringLiteral("US Ga");
    QTest::newRow("imperial") << true << UNITE_VOLUME_IMP_GALLONS << QStringLiteral("Imp. Ga");
    // Unknown codes take the default symbol, litres here and °C in the temperature rows.
    QTest::newRow("volume inconnu") << true << 3 << QStringLiteral("lit.");
    QTest::newRow("celsius") << false << UNITE_TEMPERATURE_CELSIUS << QStringLiteral("\u00B0C");
    QTest::newRow("fahrenheit") << false << UNITE_TEMPERATURE_FAHRENHEIT << QStringLiteral("\u00B0F");
    QTest::newRow("temperature inconnue") << false << 2 << QStringLiteral("\u00B0C");
}

void TestUnites::symboles()
{
    QFETCH(bool, volume);
    QFETCH(int, unite);
    QFETCH(QString, attendu);
    QCOMPARE(volume ? symbole_unite_volume(unite) : symbole_unite_temperature(unite), attendu);
}

void TestUnites::coordonnees_data()
{
    QTest::addColumn<bool>("latitude");
    QTest::addColumn<double>("valeur");
    QTest::addColumn<QString>("attendu");

    // The fraction becomes minutes with three decimals: 0.5 × 60 gives 30.000.
    QTest::newRow("43.5") << true << 43.5 << QStringLiteral("43\u00B030.000' N");
    // Zero is written as north.
    QTest::newRow("0") << true << 0.0 << QStringLiteral("0\u00B00.000' N");
    QTest::newRow("-12.5") << true << -12.5 << QStringLiteral("12\u00B030.000' S");
    // Degrees 0 cannot carry the sign: the letter does.
    QTest::newRow("-0.5") << true << -0.5 << QStringLiteral("0\u00B030.000' S");
    // 0.8566 × 60 = 51.396, which shows that the minutes keep three decimals.
    QTest::newRow("minutes arrondies") << true << 48.8566 << QStringLiteral("48\u00B051.396' N");
    QTest::newRow("2.25") << false << 2.25 << QStringLiteral("2\u00B015.000' E");
    QTest::newRow("-1.25") << false << -1.25 << QStringLiteral("1\u00B015.000' W");
    // 0.999 × 60 = 59.94, padded to 59.940; a negative longitude gives W.
    QTest::newRow("-179.999") << false << -179.999 << QStringLiteral("179\u00B059.940' W");
}

void TestUnites::coordonnees()
{
    QFETCH(bool, latitude);
    QFETCH(double, valeur);
    QFETCH(QString, attendu);
    QCOMPARE(latitude ? chaine_latitude(valeur) : chaine_longitude(valeur), attendu);
}

void TestUnites::mots_de_type_data()
{
    QTest::addColumn<QString>("mot");
    QTest::addColumn<int>("attendu"); // -1: refused

    QTest::newRow("circuits") << QStringLiteral("circuits") << TYPE_SOURCE_CIRCUIT;
    QTest::newRow("capteurs") << QStringLiteral("capteurs") << TYPE_SOURCE_CAPTEUR;
    QTest::newRow("reservoirs") << QStringLiteral("reservoirs") << TYPE_SOURCE_RESERVOIR;
    QTest::newRow("batteries") << QStringLiteral("batteries") << TYPE_SOURCE_BATTERIE;
    // Only the four exact lowercase ASCII plurals match, so a singular, a capital, an accent, an
    // empty string or a trailing space each give no type.
    QTest::newRow("singulier") << QStringLiteral("circuit") << -1;
    QTest::newRow("majuscule") << QStringLiteral("Circuits") << -1;
    QTest::newRow("accent") << QStringLiteral("r\u00E9servoirs") << -1;
    QTest::newRow("vide") << QString() << -1;
    QTest::newRow("espace") << QStringLiteral("circuits ") << -1;
}

void TestUnites::mots_de_type()
{
    QFETCH(QString, mot);
    QFETCH(int, attendu);
    // type_source_du_mot returns an optional; an empty result becomes -1 so that it can be
    // compared with the refused rows.
    QCOMPARE(type_source_du_mot(mot).value_or(-1), attendu);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestUnites)
#include "tst_unites.moc"
