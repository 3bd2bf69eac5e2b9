'use strict';
// The module's JavaScript surface as it is meant to be, written out by hand:
// the exports in their order, the members of every enumeration, and every
// class with its constructor, its iteration link and its members in
// descriptor order. surface-check.js compares a loaded module against it.

// Functions and enumerations, in the order of the exports object; the
// classes follow them.
const EXPORTS = [
  ['diffBuffers', 'function'],
  ['CloneLocal', 'enum'],
  ['RepositoryState', 'enum'],
  ['RepositoryOpenFlags', 'enum'],
  ['BranchType', 'enum'],
  ['ConfigLevel', 'enum'],
  ['Delta', 'enum'],
  ['FileMode', 'enum'],
  ['DiffFlags', 'enum'],
  ['diffFlagsContains', 'function'],
  ['ObjectType', 'enum'],
  ['Direction', 'enum'],
  ['FetchPrune', 'enum'],
  ['AutotagOption', 'enum'],
  ['CredentialType', 'enum'],
  ['RemoteRedirect', 'enum'],
  ['RemoteUpdateFlags', 'enum'],
  ['credTypeContains', 'function'],
  ['Sort', 'enum'],
  ['ReferenceType', 'enum'],
  ['GitErrorCode', 'enum'],
  ['isGitError', 'function'],
];

// Enumeration members in property order, name = value.
const ENUMS = {
  CloneLocal: { Auto: 0, Local: 1, None: 2, NoLinks: 3 },
  RepositoryState: {
    Clean: 0, Merge: 1, Revert: 2, RevertSequence: 3, CherryPick: 4, CherryPickSequence: 5, Bisect: 6, Rebase: 7,
    RebaseInteractive: 8, RebaseMerge: 9, ApplyMailbox: 10, ApplyMailboxOrRebase: 11,
  },
  RepositoryOpenFlags: { NoSearch: 1, CrossFS: 2, Bare: 4, NoDotGit: 8, FromEnv: 16 },
  BranchType: { Local: 0, Remote: 1 },
  ConfigLevel: { ProgramData: 0, System: 1, Xdg: 2, Global: 3, Local: 4, Worktree: 5, App: 6, Highest: 7 },
  Delta: {
    Unmodified: 0, Added: 1, Deleted: 2, Modified: 3, Renamed: 4, Copied: 5, Ignored: 6, Untracked: 7, Typechange: 8,
    Unreadable: 9, Conflicted: 10,
  },
  FileMode: { Unreadable: 0, Tree: 1, Blob: 2, BlobGroupWritable: 3, BlobExecutable: 4, Link: 5, Commit: 6 },
  DiffFlags: { Binary: 1, NotBinary: 2, ValidId: 4, Exists: 8 },
  ObjectType: { Any: 0, Commit: 1, Tree: 2, Blob: 3, Tag: 4 },
  Direction: { Fetch: 0, Push: 1 },
  FetchPrune: { Unspecified: 0, On: 1, Off: 2 },
  AutotagOption: { Unspecified: 0, Auto: 1, None: 2, All: 3 },
  CredentialType: {
    UserPassPlaintext: 1, SshKey: 2, SshMemory: 64, SshCustom: 4, Default: 8, SshInteractive: 16, Username: 32,
  },
  RemoteRedirect: { None: 0, Initial: 1, All: 2 },
  RemoteUpdateFlags: { UpdateFetchHead: 1, ReportUnchanged: 2 },
  Sort: { None: 0, Topological: 1, Time: 2, Reverse: 4 },
  ReferenceType: { Direct: 0, Symbolic: 1, Unknown: 2 },
  // Each member holds its own name.
  GitErrorCode: Object.fromEntries([
    'GenericError', 'NotFound', 'Exists', 'Ambiguous', 'BufSize', 'User', 'BareRepo', 'UnbornBranch', 'Unmerged',
    'NotFastForward', 'InvalidSpec', 'Conflict', 'Locked', 'Modified', 'Auth', 'Certificate', 'Applied', 'Peel',
    'Eof', 'Invalid', 'Uncommitted', 'Directory', 'MergeConflict', 'HashsumMismatch', 'IndexDirty', 'ApplyFail',
    'Owner', 'Timeout', 'InvalidArg',
  ].map((name) => [name, name])),
};

// [name, has a constructor, iterable, members in descriptor order]; a
// member written 'static:x' is a method of the constructor, the others of
// the prototype; 'constructor' stands at its place in the order.
const CLASSES = [
  ['RepoBuilder', true, false, 'bare branch clone cloneLocal constructor fetchOptions'],
  ['TreeBuilder', false, false, 'clear get insert isEmpty len remove write'],
  ['Tag', false, false, 'id static:isValidName message messageBytes name nameBytes peel'],
  ['Blob', false, false, 'content id isBinary size'],
  ['Diff', false, false, 'deltas isSortedIcase merge toPatch'],
  ['Repository', true, false,
    'blameFile blameFileAsync blameLine blob blobPath branch branches checkoutHead checkoutIndex checkoutTree ' +
    'static:clone static:cloneAsync static:cloneRecurse commit commitAsync config constructor diffTreeToTree ' +
    'diffTreeToWorkdir diffTreeToWorkdirWithIndex static:discover dispose findBlob findBranch findCommit ' +
    'findRemote findTag findTagByPrefix findTree free getFileCreatedDate getFileCreatedDateAsync ' +
    'getFileLastModifiedDate getFileLastModifiedDateAsync getFileLatestModified getFileLatestModifiedAsync ' +
    'getFileLatestModifiedDate getFileLatestModifiedDateAsync getFilesLatestModified ' +
    'getFilesLatestModifiedAsync head index static:init static:initBare isEmpty isShallow isWorktree ' +
    'mergeMessage namespace static:openExt path reference referenceSymbolic remote remoteAddFetch ' +
    'remoteAddPush remoteAnonymous remoteDelete remoteRename remoteSetPushUrl remoteSetUrl remoteWithFetch ' +
    'remotes removeMergeMessage removeNamespace revWalk setHead setHeadDetached setNamespace setWorkdir ' +
    'signature state statusFile statuses statusesAsync tag tagAnnotation tagDelete tagForeach tagLightweight ' +
    'tagNames treebuilder workdir'],
  ['GitBlameTask', false, false, ''],
  ['GitCloneTask', false, false, ''],
  ['GitCommitTask', false, false, ''],
  ['GitStatusTask', false, false, ''],
  ['GitCreatedDateTask', false, false, ''],
  ['GitModificationTask', false, false, ''],
  ['GitBulkModificationTask', false, false, ''],
  ['GitLastModifiedDateTask', false, false, ''],
  ['GitLatestModifiedDateTask', false, false, ''],
  ['Tree', false, false, 'entries get getId getName getPath id isEmpty size'],
  ['TreeIter', false, true, ''],
  ['TreeEntry', false, false, 'id name nameBytes toObject'],
  ['Index', false, false, 'addAll addPath removePath size updateAll write writeTree'],
  ['Branch', false, false, 'delete get isHead name referenceName upstream'],
  ['Commit', false, false,
    'amend asObject author body bodyBytes committer headerFieldBytes id message messageBytes messageEncoding ' +
    'messageRaw messageRawBytes parent parentCount parentId rawHeader rawHeaderBytes summary summaryBytes time ' +
    'tree treeId'],
  ['Config', false, false,
    'entries getBigInt getBoolean getNumber getString static:openDefault removeEntry setBigInt setBoolean ' +
    'setNumber setString snapshot'],
  ['Deltas', false, true, ''],
  ['DiffFile', false, false, 'exists id isBinary isNotBinary isValidId mode path size'],
  ['DiffDelta', false, false, 'flags newFile numFiles oldFile status'],
  ['GitObject', false, false, 'id kind peel peelToBlob'],
  ['Cred', true, false,
    'constructor credType hasUsername static:sshKey static:sshKeyFromAgent static:sshKeyFromMemory ' +
    'static:username static:userpassPlaintext'],
  ['Remote', false, false,
    'connect connected defaultBranch disconnect fetch fetchAsync static:isValidName name push pushAsync pushUrl ' +
    'stop updateTips url'],
  ['PushOptions', true, false,
    'constructor customHeaders followRedirects packbuilderParallelism proxyOptions remoteCallback remotePushOptions'],
  ['FetchOptions', true, false,
    'constructor customHeaders depth downloadTags followRedirects proxyOptions prune remoteCallback ' +
    'updateFetchhead'],
  ['ProxyOptions', true, false, 'auto constructor url'],
  ['RemoteCallbacks', true, false, 'constructor credentials pushTransferProgress pushUpdateReference transferProgress'],
  ['RemotePushTask', false, false, ''],
  ['RemoteFetchTask', false, false, ''],
  ['RevWalk', false, true,
    'hide hideGlob hideHead hideRef push pushGlob pushHead pushRange pushRef reset setSorting simplifyFirstParent'],
  ['Reference', false, false,
    'isBranch isNote isRemote isTag static:isValidName kind name peelToTree rename resolve shorthand ' +
    'symbolicTarget target targetPeel'],
  ['Signature', true, false, 'constructor email name static:now when'],
].map(([name, constructor, iterable, members]) => ({
  name,
  constructor,
  iterable,
  members: members.split(' ').filter(Boolean).map((m) =>
    (m.startsWith('static:') ? { name: m.slice(7), static: true } : { name: m, static: false })),
}));

// The members of Repository once more, from their own table: [name, static].
const REPOSITORY_MEMBERS = [
  ['blameFile', false], ['blameFileAsync', false], ['blameLine', false], ['blob', false], ['blobPath', false],
  ['branch', false], ['branches', false], ['checkoutHead', false], ['checkoutIndex', false],
  ['checkoutTree', false], ['clone', true], ['cloneAsync', true], ['cloneRecurse', true], ['commit', false],
  ['commitAsync', false], ['config', false], ['constructor', false], ['diffTreeToTree', false],
  ['diffTreeToWorkdir', false], ['diffTreeToWorkdirWithIndex', false], ['discover', true], ['dispose', false],
  ['findBlob', false], ['findBranch', false], ['findCommit', false], ['findRemote', false], ['findTag', false],
  ['findTagByPrefix', false], ['findTree', false], ['free', false], ['getFileCreatedDate', false],
  ['getFileCreatedDateAsync', false], ['getFileLastModifiedDate', false], ['getFileLastModifiedDateAsync', false],
  ['getFileLatestModified', false], ['getFileLatestModifiedAsync', false], ['getFileLatestModifiedDate', false],
  ['getFileLatestModifiedDateAsync', false], ['getFilesLatestModified', false],
  ['getFilesLatestModifiedAsync', false], ['head', false], ['index', false], ['init', true], ['initBare', true],
  ['isEmpty', false], ['isShallow', false], ['isWorktree', false], ['mergeMessage', false], ['namespace', false],
  ['openExt', true], ['path', false], ['reference', false], ['referenceSymbolic', false], ['remote', false],
  ['remoteAddFetch', false], ['remoteAddPush', false], ['remoteAnonymous', false], ['remoteDelete', false],
  ['remoteRename', false], ['remoteSetPushUrl', false], ['remoteSetUrl', false], ['remoteWithFetch', false],
  ['remotes', false], ['removeMergeMessage', false], ['removeNamespace', false], ['revWalk', false],
  ['setHead', false], ['setHeadDetached', false], ['setNamespace', false], ['setWorkdir', false],
  ['signature', false], ['state', false], ['statusFile', false], ['statuses', false], ['statusesAsync', false],
  ['tag', false], ['tagAnnotation', false], ['tagDelete', false], ['tagForeach', false],
  ['tagLightweight', false], ['tagNames', false], ['treebuilder', false], ['workdir', false],
];

// The totals the tables must add up to.
const COUNTS = {
  classes: 37, withConstructor: 8, iterable: 3, withoutMembers: 13,
  descriptors: 265, constructors: 8, statics: 17, instance: 240, repository: 83,
};

// Arguments that construct each class with a constructor; `dir` is a
// repository's working directory.
const CONSTRUCT = {
  RepoBuilder: () => [],
  Repository: (dir) => [dir],
  Cred: () => [],
  PushOptions: () => [],
  FetchOptions: () => [],
  ProxyOptions: () => [],
  RemoteCallbacks: () => [],
  Signature: () => ['Ada Author', 'ada@example.com', new Date(0)],
};

module.exports = { EXPORTS, ENUMS, CLASSES, REPOSITORY_MEMBERS, COUNTS, CONSTRUCT };
