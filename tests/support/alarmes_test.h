#pragma once

#include <QString>

// TB_Events rows of alarms, as the acquisition software writes them, for the
// tests of the views that count them (family states, element lists).
namespace alarmes_test {

// An active alarm on element `id` of source type `typeSource`: valid, raised
// by its source, in its active test state.
QString alarme(int typeSource, int id);

// The same row with each condition of an active alarm given (Validite,
// Alarme_source, Etat_test), to show that the one left out counts.
QString evenement(int typeSource, int id, int validite, int alarmeSource, int etatTest);

} // namespace alarmes_test
