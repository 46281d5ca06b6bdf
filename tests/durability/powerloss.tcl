# The power-loss suite: the workload of the crash suite runs in
# postrix-faultsh in power-loss mode, where no write reaches the disk before
# its file is synced, and is killed at random moments; what the kill leaves
# on disk is what a power cut would. In every other run half the database
# writes reach the disk early, in any order, as an early page-cache flush
# would, so cuts also leave part of what came after the last sync. Every acknowledged message must
# survive, and the post office must pass its check. 50 cuts in the short
# form, 500 under POSTRIX_SOAK, 20 in a sanitizer build.
source [file join [file dirname [info script]] harness.tcl]

set ledger [file join [makeFolder] ledger]

proc recover {po} {
    set lost [applyPowerLoss $::ledger $po]
    incr ::filesLost $lost
}
set ::filesLost 0

set rounds [expr {[soak] ? 500 : [sanitized] ? 20 : 50}]
killLoop powerloss [setting POSTRIX_ROUNDS $rounds] [list $env(POSTRIX_FAULTSH)] \
    [list POSTRIX_POWER_LOSS $ledger POSTRIX_POWER_LOSS_LEAK 0.5] recover
note "powerloss: $::filesLost blob files cut back or removed as a power cut would"
finish
