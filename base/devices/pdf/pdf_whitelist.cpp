// The family names whose fonts may be embedded although their embedding
// rights restrict it, and the name test.
//
// Names are compared with spaces skipped on both sides, up to the end of the
// shorter one: a font name that begins with a listed family name is listed
// ("Times New Roman Bold" through "Times"), and so is a name that begins a
// listed one ("Tim").  A consequence kept on purpose: any name whose first
// letter begins some row -- a single letter such as "A" -- counts as listed.
// Letter case counts.
#include "base/devices/pdf/pdf_font.h"

namespace corvane {

// Sorted alphabetically without regard to letter case; four names hold one
// ISO 8859-1 letter each.
const char _EmbeddingWhiteList[PDF_EMBEDDING_WHITELIST_ROWS][463] = {
    "Aachen", "Adobe Arabic", "Adobe Caslon", "Adobe Garamond", "Adobe Hebrew", "Adobe Jenson",
    "Adobe Pi", "Adobe Thai", "Adobe Wood Type", "Albertus", "Aldus", "Alexa", "Americana",
    "Amigo", "Andreas", "Antique Olive", "Apollo", "Arcadia", "Arcana", "Ariadne", "Arno",
    "Arnold B\366cklin", "Ashley Script", "Astrology Pi", "Audio Pi", "Auriol", "Avenir",
    "Baker", "Balzano", "Banco", "Banshee", "Baskerville Cyrillic", "Bauer Bodoni", "Bell",
    "Bell Centennial", "Bell Gothic", "Belwe", "Bembo", "Berling", "Bermuda", "Bernhard",
    "Bernhard Modern", "Bickham Script", "Biffo", "Birch", "Blackoak", "Blue Island", "Bodoni",
    "Border Pi", "Briem Akademi", "Briem Script", "Brioso", "Bruno", "Brush Script", "Bulmer",
    "Bundesbahn Pi", "Caflisch Script", "Caflisch Script Web", "Calcite", "Caliban", "Calvert",
    "Candida", "Cantoria", "Caravan Borders", "Carolina", "Carta", "Cascade Script", "Caslon 3",
    "Caslon 540", "Caslon Open Face", "Castellar", "Caxton", "Centaur", "Century Expanded",
    "Century Old Style", "Chaparral", "Charlemagne", "Charme", "Cheq", "Clairvaux", "Clarendon",
    "Clearface Gothic", "Cloister", "Club Type Mercurius", "Cochin", "Conga Brava",
    "Conga Brava Std Stencil", "Cooper Black", "Copal", "Copperplate Gothic", "Coriander",
    "Corona", "Coronet", "Cottonwood", "Courier", "Critter", "Cronos", "Cutout", "Dante",
    "Decoration Pi", "Delphin", "DIN Schriften", "Diotima", "Diskus", "Dom Casual",
    "Dorchester Script", "Doric", "Duc de Berry", "Eccentric", "Egyptienne F", "Ehrhardt",
    "Electra", "Ellington", "Else NPL", "Engravers", "European Pi", "Eurostile", "Ex Ponto",
    "Excelsior", "Excelsior Cyrillic", "Fairfield", "Falstaff", "Fette Fraktur", "Flood",
    "Florens", "Flyer", "Folio", "Forte", "Fournier", "Franklin Gothic", "Freestyle Script",
    "Friz Quadrata", "Frutiger", "Fusaka", "Futura", "Galahad", "Game Pi", "Garamond 3",
    "Garamond Premier", "Garth Graphic", "Gazette", "Giddyup", "Giddyup Web",
    "Gill Floriated Capitals", "Gill Sans", "Glypha", "Gothic 13", "Goudy", "Goudy Text",
    "Granjon", "Graphite", "Guardi", "Hadriano", "Hardwood", "Heisei Kaku Gothic",
    "Heisei Maru Gothic", "Heisei Mincho", "Helvetica", "Helvetica Cyrillic", "Helvetica Inserat",
    "Helvetica Inserat Cyrillic", "Helvetica Neue", "Helvetica Rounded", "Herculanum", "Hiroshige",
    "Hobo", "Holiday Pi", "Horley Old Style", "HY Gothic", "HY GungSo", "HY Kak Headline Std",
    "HY Rounded Gothic", "Hypatia", "Immi 505", "Impact", "Impressum", "Industria", "Inflex",
    "Insignia", "Ironwood", "Isabella", "Italia", "ITC American Typewriter", "ITC Anna",
    "ITC Avant Garde Gothic", "ITC Bauhaus", "ITC Beesknees", "ITC Benguiat",
    "ITC Benguiat Gothic", "ITC Berkeley Oldstyle", "ITC Bookman", "ITC Caslon 224", "ITC Century",
    "ITC Century Handtooled", "ITC Cerigo", "ITC Cheltenham", "ITC Cheltenham Handtooled",
    "ITC Clearface", "ITC Cushing", "ITC Eras", "ITC Esprit", "ITC Fenice", "ITC Flora",
    "ITC Franklin Gothic", "ITC Galliard", "ITC Garamond", "ITC Garamond Handtooled",
    "ITC Giovanni", "ITC Goudy Sans", "ITC Highlander", "ITC Isadora", "ITC Kabel", "ITC Korinna",
    "ITC Leawood", "ITC Legacy Sans", "ITC Legacy Serif", "ITC Lubalin Graph", "ITC Machine",
    "ITC Mendoza Roman", "ITC Mona Lisa", "ITC Motter Corpus", "ITC New Baskerville",
    "ITC Novarese", "ITC Officina Sans", "ITC Officina Serif", "ITC Ozwald", "ITC Quorum",
    "ITC Serif Gothic", "ITC Slimbach", "ITC Souvenir", "ITC Stone Informal", "ITC Stone Sans",
    "ITC Stone Serif", "ITC Symbol", "ITC Tiepolo", "ITC Tiffany", "ITC Usherwood", "ITC Veljovic",
    "ITC Weidemann", "ITC Zapf Chancery", "ITC Zapf Dingbats", "Janson Text", "Jimbo", "Joanna",
    "Juniper", "Kabel", "Kaufmann", "Kepler", "Khaki", "Kigali", "Kinesis", "Kino", "Klang",
    "Koch Antiqua", "Kolo", "Kompakt", "Kozuka Gothic", "Kozuka Mincho", "K\374nstler Script",
    "Latin", "Legault", "Letter Gothic", "Life", "LinoLetter", "Linoscript", "Linotext",
    "Linotype Centennial", "Linotype Didot", "Lithos", "LogoArl", "LogoCut", "LogoLine", "Lucida",
    "Lucida Math", "Lucida Sans", "Lucida Sans Typewriter", "Lucida Typewriter", "Madrone",
    "Manito", "Marigold", "Mathematical Pi", "Matura", "Maximus", "Medici Script", "Melior",
    "Memphis", "Mercurius", "Meridien", "Mesquite", "Mezz", "Mezz Web", "MICR", "Minion",
    "Minion Cyrillic", "Minion Web", "Minister", "Mistral", "Mojo", "Monoline Script",
    "Monotype Goudy Modern", "Monotype Grotesque", "Monotype Italian Old Style", "Monotype Modern",
    "Monotype Old Style", "Monotype Scotch Roman", "Monotype Script", "Montara", "Moonglow",
    "MVB Bossa Nova", "MVB Celestia Antiqua", "MVB Emmascript", "MVB Greymantle", "MVB Magnesium",
    "MVB Magnolia", "Myriad", "Myriad Web", "Mythos", "National Codes", "National Codes Pi",
    "Neue Hammer Unziale", "Neuland", "Neuzeit S", "New Aster", "New Berolina", "New Caledonia",
    "New Century Schoolbook", "News Gothic", "Notre Dame", "Nueva", "Nuptial Script", "Nyx",
    "Ocean Sans", "OCR-A", "OCR-B", "Octavian", "Old Claude", "Old Style 7", "Olympian", "Omnia",
    "Ondine", "Onyx", "Optima", "Orator", "Org\341nica GMM", "Origami", "Ouch!", "Oxford",
    "Palace Script", "Palatino", "Parisian", "Park Avenue", "Peignot", "Pelican", "Penumbra",
    "Penumbra Flare", "Penumbra Half Serif", "Penumbra Sans", "Penumbra Serif", "Penumbra Web",
    "Pepita", "Pepperwood", "Perpetua", "Photina", "Plantin", "PMN Caecilia", "Poetica", "Pompeia",
    "Pompeijana", "Ponderosa", "Poplar", "Postino", "Present", "Prestige Elite", "Quake", "Rad",
    "Raleigh", "Raphael", "Reliq", "Reporter", "Revue", "Rockwell", "Romic", "Rosewood",
    "Rotation", "Rotis Sans Serif", "Rotis Semi Sans", "Rotis Semi Serif", "Rotis Serif",
    "Ruling Script", "Runic", "Russell Oblique", "Russell Square", "Rusticana", "Ruzicka Freehand",
    "Ryo Display", "Ryo Gothic", "Ryo Text", "Sabon", "San Marco", "Sanvito", "Sassafras", "Sava",
    "Serifa", "Serlio", "Serpentine", "Shannon", "Shelley", "Sho", "Shuriken Boy", "Silentium",
    "Simoncini Garamond", "Smaragd", "SMGothic", "SMMyungjo", "Snell Roundhand", "Sonata",
    "Spartan", "Spectrum", "Spring", "Spumoni", "Stempel Garamond", "Stempel Schneidler",
    "Stencil", "Strayhorn", "Strumpf", "Studz", "Symbol", "Syntax", "Tekton", "Tempo", "Times",
    "Times Europa", "Times New Roman", "Times Ten", "Times Ten Cyrillic", "Toolbox",
    "Trade Gothic", "Trajan", "Trump Medi\344val", "Umbra", "Univers", "Universal", "University",
    "Utopia", "VAG Rounded", "Vectora", "Versailles", "Verve", "Visigoth", "Viva", "Voluta Script",
    "Warning Pi", "Warnock", "Waters Titling", "Weiss", "Wendy", "Wiesbaden Swing",
    "Wilhelm Klingspor Gotisch", "Wilke", "Willow", "Wittenberger Fraktur", "Zebrawood",
    "Zipty Do",
};

namespace {

// 1 when `row` and the name agree, spaces skipped, until either ends.
int pdf_whitelist_row_matches(const char* row, const char* name, int size) {
    // The two indexes move separately because each side skips its own spaces. For the row "Times
    // New Roman" and the name "TimesNewRoman", both stand at 5 after "Times"; the row then steps
    // over its space to 6 while the name stays at 5, and "N" meets "N".
    int i = 0, j = 0;
    // Each pass either returns or moves both indexes on, and a row ends in a zero byte, so the
    // loop ends however long the name is. The row needs that zero; the name does not, since `size`
    // alone bounds it.
    for (;;) {
        while (row[i] == ' ') ++i;
        while (j < size && name[j] == ' ') ++j;
        // This test has to come after the spaces are skipped, so that trailing spaces on either
        // side count as the end. It also guards the comparison below, which reads name[j] and
        // needs j below `size`. "Courier New" stops here at the end of the row "Courier", with i
        // at 7. A row with no name in it would stop here at once and list every name, so the table
        // must have no empty rows.
        if (row[i] == 0 || j >= size) return 1;
        // Bytes are compared as they stand, without folding or decoding. The u-umlaut in
        // "K\374nstler Script" is the single byte FC, so the same name given in UTF-8, where that
        // letter is C3 BC, differs at its second byte.
        if (row[i] != name[j]) return 0;
        ++i;
        ++j;
    }
}

}  // namespace

// Tries the rows one after another and answers 1 at the first that agrees, or 0 when none does.
// `size` counts bytes, and Name may lack a terminating zero. Since a row lists every name that
// begins with it, a short new row reaches far: "Rad" also admits a family called "Radiant".
int IsInWhiteList(const char* Name, int size) {
    // An empty name is listed, and so is a negative size; Name is not read in either case. The row
    // test would give the same answer, because the name has ended before its first letter. A name
    // made of spaces gets past this line but is listed by the first row in the same way.
    if (size <= 0) return 1;
    // The rows are tried in turn although they are sorted, because their order ignores letter case
    // and the row test does not. "Delphin" stands before "DIN Schriften", yet by byte value "I"
    // comes before "e", so a binary search using the row test's own comparison could turn the
    // wrong way.
    for (const auto& row : _EmbeddingWhiteList) {
        // The first hit settles the answer, so the order of the rows cannot change it. A row that
        // begins with another row adds nothing to the result: whatever agrees with "Helvetica
        // Neue" agrees with "Helvetica" too.
        if (pdf_whitelist_row_matches(row, Name, size)) return 1;
    }
    // Reached when each row differed from the name before either ended. "Arial" gets furthest with
    // "Ariadne": four letters agree, then "d" meets "l".
    return 0;
}

}  // namespace corvane
