# Sourced by the benchmarks that run MPD beside kelo. write_mpd_conf WORK
# MUSIC writes WORK/mpd.conf: MUSIC as the music folder, the database, log,
# socket and playlists (WORK/playlists) in WORK, a null output, and no
# update but the ones asked for.
write_mpd_conf() {
  local work="$1" music="$2"
  mkdir -p "$work/playlists"
  cat >"$work/mpd.conf" <<CONF
music_directory "$music"
playlist_directory "$work/playlists"
db_file "$work/mpd.db"
log_file "$work/mpd.log"
bind_to_address "$work/mpd.sock"
auto_update "no"
zeroconf_enabled "no"
audio_output {
  type "null"
  name "null"
}
CONF
}
