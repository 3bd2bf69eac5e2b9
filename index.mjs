// ES module entry: the same module as index.js, with a named export for
// each of its exports (a native module's exports cannot be detected by
// Node's CommonJS import, so they are listed here) and the whole module as
// the default export.
import { createRequire } from 'node:module';

const native = createRequire(import.meta.url)('./index.js');

export const {
  diffBuffers, CloneLocal, RepositoryState, RepositoryOpenFlags, BranchType, ConfigLevel, Delta,
  FileMode, DiffFlags, diffFlagsContains, ObjectType, Direction, FetchPrune, AutotagOption,
  CredentialType, RemoteRedirect, RemoteUpdateFlags, credTypeContains, Sort, ReferenceType,
  GitErrorCode, isGitError, RepoBuilder, TreeBuilder, Tag, Blob, Diff, Repository, GitBlameTask,
  GitCloneTask, GitCommitTask, GitStatusTask, GitCreatedDateTask, GitModificationTask,
  GitBulkModificationTask, GitLastModifiedDateTask, GitLatestModifiedDateTask, Tree, TreeIter,
  TreeEntry, Index, Branch, Commit, Config, Deltas, DiffFile, DiffDelta, GitObject, Cred, Remote,
  PushOptions, FetchOptions, ProxyOptions, RemoteCallbacks, RemotePushTask, RemoteFetchTask,
  RevWalk, Reference, Signature,
} = native;

export default native;
