// Stand-in until the client-message front end lands (owner: the stack-initialisation task):
// no cluster is claimed; the mount handler copies what it keeps of the message.
struct lwp;

extern "C" __attribute__((weak)) int request_claim_cluster(struct lwp *)
{
    return 0;
}
