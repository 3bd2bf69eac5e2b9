// Compiled (never run) by test/types.test.js under `tsc --strict`: every
// class, enumeration and function of the package through ES named imports,
// with the types their results are meant to have.
import {
  AutotagOption, Blob, Branch, BranchType, CloneLocal, Commit, Config, ConfigLevel, Cred, CredentialType,
  Delta, Deltas, Diff, DiffDelta, DiffFile, DiffFlags, Direction, FetchOptions, FetchPrune, FileMode,
  GitBlameTask, GitBulkModificationTask, GitCloneTask, GitCommitTask, GitCreatedDateTask, GitErrorCode,
  GitLastModifiedDateTask, GitLatestModifiedDateTask, GitModificationTask, GitObject, GitStatusTask, Index,
  ObjectType, ProxyOptions, PushOptions, Reference, ReferenceType, Remote, RemoteCallbacks, RemoteFetchTask,
  RemotePushTask, RemoteRedirect, RemoteUpdateFlags, RepoBuilder, Repository, RepositoryOpenFlags,
  RepositoryState, RevWalk, Signature, Sort, Tag, Tree, TreeBuilder, TreeEntry, TreeIter, credTypeContains,
  diffBuffers, diffFlagsContains, isGitError,
} from 'git-native';
import type { BlameHunk, LatestModification, StatusEntry } from 'git-native';
import git from 'git-native';

const repo: Repository = Repository.discover('.');
const again: Repository = new Repository(repo.path());
const opened: Repository = Repository.openExt('.', RepositoryOpenFlags.NoSearch | RepositoryOpenFlags.CrossFS, []);
const state: RepositoryState = repo.state();
const clean: boolean = state === RepositoryState.Clean;

const head: Reference = repo.head();
const headId: string | null = head.target();
const kind: ReferenceType = head.kind();
const commit: Commit = repo.findCommit(headId ?? '');
const summary: string | null = commit.summary();
const when: Date = commit.time();
const author: Signature = commit.author();
const me: Signature = new Signature('Ada', 'ada@example.com', new Date());
const now: Signature = Signature.now('Ada', 'ada@example.com');
const tree: Tree = commit.tree();
const entries: TreeIter = tree.entries();
for (const entry of entries) {
  const e: TreeEntry = entry;
  const obj: GitObject = e.toObject(repo);
  const k: ObjectType | null = obj.kind();
  if (k === ObjectType.Blob) {
    const blob: Blob = obj.peelToBlob();
    const bytes: Buffer = blob.content();
  }
}
const first: TreeEntry | null = tree.get(0);
const amended: string = commit.amend(null, me, now, null, 'message', tree);

const walk: RevWalk = repo.revWalk().setSorting(Sort.Time | Sort.Reverse).pushHead();
const ids: string[] = [...walk];

const diff: Diff = repo.diffTreeToTree(tree, null, { showUnmodified: false });
const deltas: Deltas = diff.deltas();
for (const d of deltas) {
  const delta: DiffDelta = d;
  const status: Delta = delta.status();
  const file: DiffFile = delta.newFile();
  const mode: FileMode = file.mode();
  const binary: boolean = diffFlagsContains(delta.flags(), DiffFlags.Binary);
}
const patch = diffBuffers(Buffer.from('a\n'), 'a.txt', Buffer.from('b\n'), 'a.txt');
const added: number = patch.stats.additions;

const index: Index = repo.index();
index.addAll(['*'], false);
const treeId: string = index.writeTree();
const builder: TreeBuilder = repo.treebuilder(tree);
builder.insert('file.txt', repo.blob(Buffer.from('x')), 0o100644);
const builtTree: string = builder.write();
const tag: Tag = repo.findTag(repo.tag('v1', commit.asObject(), me, 'release', false));
const tagValid: boolean = Tag.isValidName('v1');

const branch: Branch = repo.findBranch('main', BranchType.Local);
const branchRef: Reference = branch.get();
const config: Config = repo.config();
const level: ConfigLevel = config.entries()[0]?.level ?? ConfigLevel.Local;
const big: bigint = config.getBigInt('core.bigFileThreshold');
const defaults: Config = Config.openDefault();

const statuses: StatusEntry[] = repo.statuses({ includeUntracked: true });
const hunks: BlameHunk[] = repo.blameFile('README.md', { firstParent: true });
const latest: LatestModification | null = repo.getFileLatestModified('README.md');
const many: Record<string, LatestModification | null> = repo.getFilesLatestModified(['README.md']);

const cred: Cred = Cred.userpassPlaintext('ada', 'secret');
const plain: boolean = credTypeContains(cred.credType(), CredentialType.UserPassPlaintext);
const callbacks: RemoteCallbacks = new RemoteCallbacks()
  .credentials(({ username }) => Cred.username(username))
  .transferProgress((p) => p.receivedObjects)
  .pushTransferProgress((p) => p.bytes)
  .pushUpdateReference(({ refname, status }) => `${refname} ${status ?? 'accepted'}`);
const proxy: ProxyOptions = new ProxyOptions().auto();
const fetchOptions: FetchOptions = new FetchOptions()
  .downloadTags(AutotagOption.All)
  .prune(FetchPrune.On)
  .followRedirects(RemoteRedirect.Initial)
  .proxyOptions(proxy)
  .remoteCallback(callbacks);
const pushOptions: PushOptions = new PushOptions().packbuilderParallelism(1);
const remote: Remote = repo.remote('origin', '../origin.git');
remote.connect(Direction.Fetch);
remote.disconnect();
remote.fetch(['+refs/heads/*:refs/remotes/origin/*'], fetchOptions);
remote.updateTips(RemoteUpdateFlags.UpdateFetchHead, AutotagOption.Auto);
remote.push(['refs/heads/main'], pushOptions);
const clone: Repository = new RepoBuilder().branch('main').cloneLocal(CloneLocal.NoLinks).clone('a', 'b');

// The Async twins answer Promises of what their synchronous methods answer.
const signal = new AbortController().signal;
const asyncHunks: BlameHunk[] = await repo.blameFileAsync('README.md', null, signal);
const asyncStatuses: StatusEntry[] = await repo.statusesAsync({ includeIgnored: false });
const asyncCommit: string = await repo.commitAsync('HEAD', me, me, 'message', tree, [commit.id()]);
const created: number = await repo.getFileCreatedDateAsync('README.md');
const modified: Date | null = await repo.getFileLastModifiedDateAsync('README.md');
const latestAsync: LatestModification | null = await repo.getFileLatestModifiedAsync('README.md', signal);
const latestDate: number = await repo.getFileLatestModifiedDateAsync('README.md');
const manyAsync: Record<string, LatestModification | null> = await repo.getFilesLatestModifiedAsync(['a']);
const cloned: Repository = await Repository.cloneAsync('a', 'b', signal);
await remote.fetchAsync(['refs/heads/main']);
await remote.pushAsync(['refs/heads/main'], null, signal);

// The task classes name work and have no members.
const tasks: Function[] = [
  GitBlameTask, GitCloneTask, GitCommitTask, GitStatusTask, GitCreatedDateTask, GitModificationTask,
  GitBulkModificationTask, GitLastModifiedDateTask, GitLatestModifiedDateTask, RemoteFetchTask, RemotePushTask,
];

try {
  repo.findCommit('0000000000000000000000000000000000000000');
} catch (e) {
  if (isGitError(e) && e.code === GitErrorCode.NotFound) console.log(e.message);
}
const sameModule: typeof Repository = git.Repository;
repo.dispose();
again.free();
