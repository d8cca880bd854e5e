# shellcheck shell=bash
# extract_texts FILE: the catalog template of the sources' fixed texts (the
# T, Tf, TMarkup and N_ texts of guestbook/ and the hText texts of toolkit/), without dates that would
# change it at every run.
extract_texts() {
    xgettext --keyword=T --keyword=Tf --keyword=N_ --keyword=TMarkup --keyword=hText --from-code=UTF-8 --add-comments=TRANSLATORS \
        --sort-by-file --no-wrap --package-name=InklyGuestbook --msgid-bugs-address=- \
        -o "$1" guestbook/*.cpp guestbook/*.h toolkit/*.cpp 2>/dev/null
    sed -i '/^"POT-Creation-Date:/d' "$1"
}
