# Signs -File in place with signtool, with the certificate and key of a
# PKCS#12 file whose password is read from -PasswordFile or the environment
# variable named by -PasswordEnv (neither: it has none). Run by
# PackagePatch.cmake on Windows.
#
# signtool would take the password only on its command line (/p), where
# other processes can read it. So the PKCS#12 file is imported into the
# current user's certificate store, signtool names the certificate by its
# thumbprint (/sha1), and the certificates the import added are deleted
# with their keys afterwards, whatever the signing's outcome; one that was
# in the store before is left there.
param(
    [Parameter(Mandatory)] [string] $SignTool,
    [Parameter(Mandatory)] [string] $Pkcs12,
    [Parameter(Mandatory)] [string] $Description,
    [Parameter(Mandatory)] [string] $File,
    [string] $PasswordFile,
    [string] $PasswordEnv,
    [string] $TimestampUrl
)
$ErrorActionPreference = 'Stop'

$text = ''
if ($PasswordFile) {
    $text = [IO.File]::ReadAllText($PasswordFile).TrimEnd("`r", "`n")
} elseif ($PasswordEnv) {
    $text = [Environment]::GetEnvironmentVariable($PasswordEnv)
}
$password = New-Object Security.SecureString
foreach ($character in [char[]]"$text") { $password.AppendChar($character) }
$text = $null

$store = 'Cert:\CurrentUser\My'
$before = @(Get-ChildItem -LiteralPath $store | ForEach-Object Thumbprint)
$imported = @(Import-PfxCertificate -FilePath $Pkcs12 -Password $password `
                  -CertStoreLocation $store)
try {
    $signer = $imported | Where-Object HasPrivateKey | Select-Object -First 1
    if (-not $signer) { throw "$Pkcs12 holds no certificate with its private key" }
    $arguments = @('sign', '/sha1', $signer.Thumbprint, '/s', 'My', '/fd', 'SHA256',
                   '/d', $Description)
    if ($TimestampUrl) { $arguments += @('/tr', $TimestampUrl, '/td', 'SHA256') }
    & $SignTool @arguments $File
    $status = $LASTEXITCODE
} finally {
    foreach ($certificate in $imported) {
        if ($before -notcontains $certificate.Thumbprint) {
            Remove-Item -LiteralPath "$store\$($certificate.Thumbprint)" -DeleteKey `
                        -ErrorAction Continue
        }
    }
}
exit $status
