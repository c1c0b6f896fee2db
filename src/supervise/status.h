// What the supervisor publishes for --status (host/status_record.h): the
// child that runs, how many restarts there were, how the last child ended
// and when. Only a supervisor with a pidfile (-P) publishes: a client finds
// the record through the pidfile's verified holder.
#pragma once

struct supervisor;

// Publishes the record as the run stands now: at the start, after each
// fork, after each reap. A publication that fails leaves no record at all
// (clients then show what they always did), warned about once; the next
// one tries again.
void publish_status(supervisor& s);
